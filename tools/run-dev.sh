#!/usr/bin/env bash
# Starts the service from the Release build for local use. When no settings.json is found in
# the places the service searches, the service is pointed at a development state root with
# generated settings that use the local model services (tools/local-models) on loopback.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/bin"
STATE="$ROOT/.dev-state"
export RAG_DATA_DIR="${RAG_DATA_DIR:-$ROOT/data/rag}"

has_settings() {
  [[ -f "$ROOT/config/settings.json" ]] && return 0
  [[ -n "${LARKSPUR_STATE_ROOT:-}" && -f "$LARKSPUR_STATE_ROOT/config/settings.json" ]] && return 0
  [[ -f "$PWD/config/settings.json" || -f "$PWD/settings.json" ]] && return 0
  return 1
}

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

if ! has_settings && [[ -x "$BIN/local-models" ]]; then
  mkdir -p "$STATE/config"
  port_file="$STATE/local-models.port"
  rm -f "$port_file"
  "$BIN/local-models" --port 0 --port-file "$port_file" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$port_file" ]] && break; sleep 0.1; done
  lm_port="$(cat "$port_file")"
  cat > "$STATE/config/settings.json" <<JSON
{
  "rag_database": {
    "embedding": {"api_key": "local", "base_url": "http://127.0.0.1:$lm_port/v1", "model": "local-hash-embedding",
                  "batch_size": 32, "max_concurrency": 4, "max_retries": 3, "base_backoff": 0.5},
    "ocr": {"api_keys": ["local"], "base_url": "http://127.0.0.1:$lm_port/v1"},
    "rerank": {"enabled": true, "api_key": "local", "base_url": "http://127.0.0.1:$lm_port/v1", "model": "local-lexical-rerank"}
  }
}
JSON
  export LARKSPUR_STATE_ROOT="$STATE"
  echo "dev: no settings.json found; using local model services on 127.0.0.1:$lm_port (state root $STATE)"
fi

echo "dev: data directory $RAG_DATA_DIR"
"$BIN/rag-service" &
pids+=($!)
wait "${pids[-1]}"
