CREATE TABLE assets (
    id             UUID             PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id      UUID             NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name           TEXT             NOT NULL DEFAULT '',
    status         TEXT             NOT NULL DEFAULT 'created'
                   CHECK (status IN ('created', 'uploading', 'pulling', 'probing', 'ready', 'failed')),
    source_key     TEXT             NOT NULL DEFAULT '',
    error          TEXT             NOT NULL DEFAULT '',
    duration_secs  DOUBLE PRECISION,
    size_bytes     BIGINT,
    width          INTEGER,
    height         INTEGER,
    video_codec    TEXT             NOT NULL DEFAULT '',
    audio_codec    TEXT             NOT NULL DEFAULT '',
    metadata       JSONB            NOT NULL DEFAULT '{}',
    created_at     TIMESTAMPTZ      NOT NULL DEFAULT now(),
    updated_at     TIMESTAMPTZ      NOT NULL DEFAULT now()
);
CREATE INDEX idx_assets_tenant ON assets (tenant_id);
CREATE INDEX idx_assets_tenant_status ON assets (tenant_id, status);

ALTER TABLE assets ENABLE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation_assets ON assets
    USING (tenant_id = current_setting('app.current_tenant', true)::uuid);

DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'selvarinth_app') THEN
        GRANT SELECT, INSERT, UPDATE, DELETE ON assets TO selvarinth_app;
    END IF;
END
$$;
