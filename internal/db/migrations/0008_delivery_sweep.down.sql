DROP POLICY IF EXISTS delivery_sweep ON webhook_deliveries;

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'selvarinth_sweep') THEN
        REVOKE ALL ON webhook_deliveries FROM selvarinth_sweep;
        REVOKE USAGE ON SCHEMA public FROM selvarinth_sweep;
    END IF;
END
$$;

DROP ROLE IF EXISTS selvarinth_sweep;
