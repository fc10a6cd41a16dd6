CREATE TABLE asset_keys (
    asset_id    UUID        PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
    tenant_id   UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    key_hex     TEXT        NOT NULL,
    iv_hex      TEXT        NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX idx_asset_keys_tenant ON asset_keys (tenant_id);

ALTER TABLE asset_keys ENABLE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation_asset_keys ON asset_keys
    USING (tenant_id = current_setting('app.current_tenant', true)::uuid);

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'selvarinth_app') THEN
        GRANT SELECT, INSERT, UPDATE, DELETE ON asset_keys TO selvarinth_app;
    END IF;
END
$$;
