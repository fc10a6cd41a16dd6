CREATE TABLE jobs (
    id          UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    asset_id    UUID        NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    type        TEXT        NOT NULL DEFAULT 'transcode',
    status      TEXT        NOT NULL DEFAULT 'pending'
                CHECK (status IN ('pending', 'queued', 'running', 'completed', 'failed', 'canceled')),
    progress    INTEGER     NOT NULL DEFAULT 0,
    preset      TEXT        NOT NULL DEFAULT 'default',
    output_key  TEXT        NOT NULL DEFAULT '',
    error       TEXT        NOT NULL DEFAULT '',
    attempts    INTEGER     NOT NULL DEFAULT 0,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX idx_jobs_tenant ON jobs (tenant_id);
CREATE INDEX idx_jobs_tenant_status ON jobs (tenant_id, status);
CREATE INDEX idx_jobs_asset ON jobs (asset_id);

ALTER TABLE jobs ENABLE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation_jobs ON jobs
    USING (tenant_id = current_setting('app.current_tenant', true)::uuid);

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'selvarinth_app') THEN
        GRANT SELECT, INSERT, UPDATE, DELETE ON jobs TO selvarinth_app;
    END IF;
END
$$;
