// HTTP requests to the server. Requests that change something are sent the
// only way the server accepts them: same-origin, with a JSON body and
// "Content-Type: application/json".

export class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

export async function api<T = unknown>(method: string, url: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  const init: RequestInit = { method, headers, credentials: "same-origin" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(url, init);
  let data: unknown = null;
  if ((res.headers.get("Content-Type") ?? "").startsWith("application/json")) data = await res.json();
  if (!res.ok) {
    const detail = data && typeof data === "object" && "detail" in data ? (data as { detail: unknown }).detail : null;
    const text = typeof detail === "string" ? detail : detail !== null ? JSON.stringify(detail) : res.statusText;
    throw new HttpError(res.status, text || `HTTP ${res.status}`);
  }
  return data as T;
}

export const projectUrl = (name: string, tail = ""): string => "/api/projects/" + encodeURIComponent(name) + tail;

export interface ProjectEntry {
  name: string;
  cost: number | string;
}
export interface TreeEntry {
  path: string;
  name: string;
  type: "dir" | "file";
}
export interface FileInfo {
  path: string;
  binary: boolean;
  size: number;
}
export interface FileContent {
  content: string;
  binary: boolean;
  size: number;
  version: string;
}
export interface Status {
  version: string;
  active_provider: string | null;
  active_model: string | null;
  running: { project: string; started: string }[];
  generating: string[]; // projects waiting on the model
  fix_loops: string[]; // projects whose fix loop runs
}
export interface Provider {
  id: string;
  name?: string;
  base_url?: string;
  model?: string;
  cost_input?: number;
  cost_output?: number;
  context_limit?: number; // tokens the model reads at most
  output_limit?: number; // tokens the model writes at most in one reply
  api_key_env?: string;
  api_key?: string;
  stream?: boolean; // ask for streamed replies
  [member: string]: unknown;
}
export type ProviderTest = { ok: true; model: string; reply: string; elapsed_ms: number } | { ok: false; error: string };

// Model servers found on this computer (POST /api/local-models).
export interface LocalServer {
  port: number;
  base_url: string;
  models: string[];
}
export interface LocalModels {
  ports: number[];
  servers: LocalServer[];
}
// What the first-start guide and the header need (GET /api/setup).
export interface SetupState {
  guide: boolean; // no provider has a key and no local server passed its test
  providers_with_key: string[];
  local_provider_tested: string | null;
  active_provider: string | null;
  active_has_key: boolean;
  active_is_local: boolean;
}
