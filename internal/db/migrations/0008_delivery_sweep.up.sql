-- The worker's delivery sweep reads the due deliveries of every tenant,
-- outside any tenant transaction. It does so in a read-only transaction
-- that takes this role with SET LOCAL ROLE. The role cannot log in and may
-- only read webhook_deliveries; the policy below admits its reads only
-- while it is the current user, so members of the role (selvarinth_app)
-- stay confined to their tenant everywhere else.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'selvarinth_sweep') THEN
        CREATE ROLE selvarinth_sweep NOLOGIN NOSUPERUSER NOBYPASSRLS;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'selvarinth_app') THEN
        GRANT selvarinth_sweep TO selvarinth_app;
    END IF;
END
$$;

GRANT USAGE ON SCHEMA public TO selvarinth_sweep;
GRANT SELECT ON webhook_deliveries TO selvarinth_sweep;

CREATE POLICY delivery_sweep ON webhook_deliveries
    FOR SELECT TO selvarinth_sweep
    USING (current_user = 'selvarinth_sweep');
