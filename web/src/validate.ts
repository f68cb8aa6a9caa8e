// Checks of settings and provider values before they are sent. The server
// refuses the same values; checking here lets the page say so beside the field.

export const BROWSERS = ["default", "chrome", "firefox", "edge"];

export function checkPort(value: string): string | null {
  const text = value.trim();
  if (!/^\d+$/.test(text) || Number(text) > 65535) return "PORT must be a whole number from 0 to 65535 (0 picks a free port).";
  return null;
}

export function checkHost(value: string): string | null {
  const text = value.trim();
  if (!text) return "HOST must not be empty.";
  if (/\s/.test(text)) return "HOST must not contain spaces.";
  return null;
}

export function checkBrowser(value: string): string | null {
  return BROWSERS.includes(value) ? null : `BROWSER must be one of ${BROWSERS.join(", ")}.`;
}

export function checkBaseUrl(value: string): string | null {
  const text = value.trim();
  if (!text) return "The base URL is required.";
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return "The base URL must be an http:// or https:// address, such as https://host/v1.";
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || !url.hostname)
    return "The base URL must be an http:// or https:// address, such as https://host/v1.";
  return null;
}

export function checkCost(value: string): string | null {
  if (value.trim() === "") return null;
  const n = Number(value);
  return Number.isFinite(n) && n >= 0 ? null : "A cost must be a number of 0 or more.";
}

export function checkProviderId(value: string): string | null {
  const text = value.trim();
  if (!text) return "Provider ID is required";
  if (/[\s/\\]/.test(text)) return "The id must not contain spaces or slashes.";
  return null;
}

// A token limit of a provider (context or output): a whole number of tokens
// in the range the server accepts.
export const MIN_TOKEN_LIMIT = 256;
export const MAX_TOKEN_LIMIT = 100_000_000;
export function checkTokenLimit(value: string, what: string): string | null {
  const text = value.trim();
  const n = Number(text);
  return /^\d+$/.test(text) && n >= MIN_TOKEN_LIMIT && n <= MAX_TOKEN_LIMIT
    ? null
    : `${what} must be a whole number of tokens from ${MIN_TOKEN_LIMIT} to ${MAX_TOKEN_LIMIT.toLocaleString("en-US")}.`;
}

// The reply has to fit in the context beside what is sent.
export function checkOutputLimit(output: string, context: string): string | null {
  const problem = checkTokenLimit(output, "The output limit");
  if (problem || checkTokenLimit(context, "") !== null) return problem;
  return Number(output) < Number(context) ? null : "The output limit must be smaller than the context limit.";
}
