DROP POLICY IF EXISTS tenant_isolation_asset_keys ON asset_keys;
DROP TABLE IF EXISTS asset_keys;
