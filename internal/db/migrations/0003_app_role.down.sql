DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'selvarinth_app') THEN
        ALTER DEFAULT PRIVILEGES IN SCHEMA public REVOKE SELECT, INSERT, UPDATE, DELETE ON TABLES FROM selvarinth_app;
        ALTER DEFAULT PRIVILEGES IN SCHEMA public REVOKE USAGE, SELECT ON SEQUENCES FROM selvarinth_app;
        REVOKE ALL ON ALL TABLES IN SCHEMA public FROM selvarinth_app;
        REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM selvarinth_app;
        REVOKE USAGE ON SCHEMA public FROM selvarinth_app;
    END IF;
END
$$;

DROP ROLE IF EXISTS selvarinth_app;
