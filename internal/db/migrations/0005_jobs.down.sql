DROP POLICY IF EXISTS tenant_isolation_jobs ON jobs;
DROP TABLE IF EXISTS jobs;
