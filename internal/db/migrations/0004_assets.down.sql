DROP POLICY IF EXISTS tenant_isolation_assets ON assets;
DROP TABLE IF EXISTS assets;
