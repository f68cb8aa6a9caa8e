// The selected project and open file are kept in the address's fragment
// (#project=…&file=…, so a bookmark or a reload comes back to them) and in
// local storage (so a tab opened afresh does too).
const PLACE_KEY = "vintrel-place";

export interface Place {
  project: string | null;
  file: string | null;
}

export function savePlace(place: Place): void {
  const params = new URLSearchParams();
  if (place.project) params.set("project", place.project);
  if (place.project && place.file) params.set("file", place.file);
  const fragment = params.toString();
  window.history.replaceState(null, "", fragment ? "#" + fragment : location.pathname + location.search);
  if (fragment) localStorage.setItem(PLACE_KEY, fragment);
  else localStorage.removeItem(PLACE_KEY);
}

export function savedPlace(): Place {
  const params = new URLSearchParams(location.hash.slice(1) || localStorage.getItem(PLACE_KEY) || "");
  return { project: params.get("project"), file: params.get("file") };
}
