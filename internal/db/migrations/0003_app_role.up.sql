-- The installer normally creates the role, with a password, before it
-- migrates; an existing role keeps its password and attributes.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'selvarinth_app') THEN
        CREATE ROLE selvarinth_app LOGIN NOSUPERUSER NOBYPASSRLS;
    END IF;
END
$$;

GRANT USAGE ON SCHEMA public TO selvarinth_app;
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO selvarinth_app;
GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO selvarinth_app;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO selvarinth_app;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT USAGE, SELECT ON SEQUENCES TO selvarinth_app;
