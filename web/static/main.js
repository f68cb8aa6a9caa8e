// The page's script: projects, generation, run/stop/build, files, settings.
//
// Requests that change something are sent the only way the server accepts:
// same-origin fetch with a JSON body and "Content-Type: application/json".
// Long operations go over the command channel (/ws/logs); each command gets a
// connection of its own, because a connection handles one command at a time
// and a running program would otherwise hold up everything else (its stop
// must come over another connection).
(() => {
  "use strict";

  const MARKERS = new Set(["DONE_SKELETON", "DONE_GENERATION", "PROCESS_STOPPED"]);
  const KEY_MASK = "********";
  const $ = (id) => document.getElementById(id);

  const state = {
    projects: [],
    current: null,      // selected project name
    openFile: null,     // path of the file in the editor
    dirty: false,
    running: new Set(), // projects whose program this page started
    providers: [],
  };

  // ---------------------------------------------------------------- HTTP

  async function api(method, url, body) {
    const options = { method, headers: { Accept: "application/json" }, credentials: "same-origin" };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const res = await fetch(url, options);
    let data = null;
    const type = res.headers.get("Content-Type") || "";
    if (type.startsWith("application/json")) data = await res.json();
    if (!res.ok) {
      const detail = data && data.detail !== undefined ? data.detail : res.statusText;
      throw new Error(typeof detail === "string" ? detail : JSON.stringify(detail));
    }
    return data;
  }

  const projectUrl = (name, tail = "") => "/api/projects/" + encodeURIComponent(name) + tail;

  // ---------------------------------------------------------------- live log

  const liveLog = $("live-log");
  function log(line, kind = "") {
    const atBottom = liveLog.scrollHeight - liveLog.scrollTop - liveLog.clientHeight < 40;
    const div = document.createElement("div");
    div.textContent = line;
    if (kind) div.className = kind;
    else if (line.startsWith("❌")) div.className = "error";
    else if (line.startsWith("⚠️")) div.className = "warning";
    else if (line.startsWith("✅") || line.startsWith("🏆")) div.className = "ok";
    liveLog.appendChild(div);
    if (atBottom) liveLog.scrollTop = liveLog.scrollHeight;
  }
  $("clear-log").addEventListener("click", () => { liveLog.textContent = ""; });

  function report(error) { log("❌ " + (error && error.message ? error.message : String(error)), "error"); }

  // ---------------------------------------------------------------- command channel

  function wsUrl() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    return scheme + "//" + location.host + "/ws/logs";
  }

  // Sends one command on a connection of its own. `onMarker` gets the markers;
  // the connection is closed after a marker or a failure line that ends the
  // command, or when `isLast` says a progress line was the command's last.
  function sendCommand(message, { onMarker = () => {}, isLast = () => false } = {}) {
    const ws = new WebSocket(wsUrl());
    ws.addEventListener("open", () => ws.send(JSON.stringify(message)));
    ws.addEventListener("message", (event) => {
      const text = String(event.data);
      if (text.startsWith("COST_UPDATE|")) {
        const first = text.indexOf("|");
        const last = text.lastIndexOf("|");
        updateCost(text.slice(first + 1, last), text.slice(last + 1));
        return;
      }
      if (MARKERS.has(text)) {
        onMarker(text);
        ws.close();
        return;
      }
      log(text);
      if (text.startsWith("❌ BACKEND ERROR:")) {
        onMarker(null);
        ws.close();
      } else if (isLast(text)) {
        ws.close();
      }
    });
    ws.addEventListener("error", () => log("❌ Lost the connection to the server.", "error"));
    return ws;
  }

  // ---------------------------------------------------------------- projects

  const formatCost = (cost) => "$" + (typeof cost === "number" ? cost.toFixed(5) : String(cost));

  async function loadProjects() {
    try {
      state.projects = await api("GET", "/api/projects");
    } catch (e) { report(e); return; }
    renderProjects();
  }

  function renderProjects() {
    const list = $("project-list");
    list.textContent = "";
    for (const p of state.projects) {
      const li = document.createElement("li");
      li.className = "project" + (p.name === state.current ? " selected" : "");
      li.dataset.name = p.name;
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = p.name;
      const cost = document.createElement("span");
      cost.className = "cost";
      cost.textContent = formatCost(p.cost);
      li.append(name, cost);
      li.addEventListener("click", () => selectProject(p.name));
      list.appendChild(li);
    }
    $("no-projects").hidden = state.projects.length > 0;
    const current = state.projects.find((p) => p.name === state.current);
    if (current) $("project-cost").textContent = formatCost(current.cost);
  }

  function updateCost(name, cost) {
    const entry = state.projects.find((p) => p.name === name);
    if (entry) entry.cost = Number(cost);
    else state.projects.push({ name, cost: Number(cost) });
    renderProjects();
    if (name === state.current) $("project-cost").textContent = "$" + cost;
  }

  function selectProject(name) {
    if (state.dirty && state.current !== name && !confirm("Discard the unsaved changes in the editor?")) return;
    state.current = name;
    state.openFile = null;
    state.dirty = false;
    $("no-selection").hidden = true;
    $("project-view").hidden = false;
    $("project-title").textContent = name;
    const entry = state.projects.find((p) => p.name === name);
    $("project-cost").textContent = entry ? formatCost(entry.cost) : "";
    closeEditor();
    updateRunButtons();
    renderProjects();
    loadTree();
    loadLastRun();
  }

  $("new-project-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const name = $("new-project-name").value.trim();
    if (!name) return;
    sendCommand({ command: "skeleton", name }, {
      onMarker: (marker) => {
        if (marker === "DONE_SKELETON") {
          $("new-project-name").value = "";
          loadProjects().then(() => selectProject(name));
        }
      },
      isLast: (text) => text.startsWith("❌ Project "),
    });
  });

  $("delete-project").addEventListener("click", async () => {
    const name = state.current;
    if (!name || !confirm(`Delete the project "${name}" with all its files?`)) return;
    try {
      await api("DELETE", projectUrl(name));
      log(`🗑 Project '${name}' deleted.`);
      state.current = null;
      $("project-view").hidden = true;
      $("no-selection").hidden = false;
      loadProjects();
    } catch (e) { report(e); }
  });

  // ---------------------------------------------------------------- generate

  $("generate-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const project = state.current;
    const prompt = $("prompt").value;
    if (!project || !prompt.trim()) return;
    const button = $("generate");
    button.disabled = true;
    sendCommand({ command: "generate", project, prompt, context: $("context").value }, {
      onMarker: (marker) => {
        button.disabled = false;
        if (marker === "DONE_GENERATION") {
          loadProjects();
          if (project === state.current) loadTree();
        }
      },
    });
  });

  // ---------------------------------------------------------------- run / stop / build

  function updateRunButtons() {
    const running = state.current !== null && state.running.has(state.current);
    $("run-project").disabled = running;
    $("stop-project").disabled = !running;
  }

  $("run-project").addEventListener("click", () => {
    const project = state.current;
    if (!project) return;
    state.running.add(project);
    updateRunButtons();
    sendCommand({ command: "run", project }, {
      onMarker: () => {
        state.running.delete(project);
        updateRunButtons();
        if (project === state.current) loadLastRun();
      },
      // A run refused before its start sends no marker.
      isLast: (text) => {
        const refused = text.startsWith("❌ Error:");
        if (refused) {
          state.running.delete(project);
          updateRunButtons();
        }
        return refused;
      },
    });
  });

  $("stop-project").addEventListener("click", () => {
    const project = state.current;
    if (!project) return;
    sendCommand({ command: "stop", project }, {
      onMarker: () => {
        state.running.delete(project);
        updateRunButtons();
      },
    });
  });

  $("build-project").addEventListener("click", () => {
    const project = state.current;
    if (!project) return;
    const button = $("build-project");
    button.disabled = true;
    sendCommand({ command: "build", project }, {
      onMarker: () => { button.disabled = false; },
      // A build ends without a marker; these are its last lines.
      isLast: (text) => {
        const done = text.startsWith("🏆 Build Success!") || text.startsWith("❌ Build Failed.") ||
          text.startsWith("❌ Could not find main.py");
        if (done) {
          button.disabled = false;
          if (project === state.current) loadTree();
        }
        return done;
      },
    });
  });

  async function loadLastRun() {
    const project = state.current;
    if (!project) return;
    try {
      const data = await api("GET", projectUrl(project, "/last_log"));
      if (project === state.current) $("last-run-log").textContent = data.log || "(no run yet)";
    } catch (e) { report(e); }
  }
  $("refresh-last-run").addEventListener("click", loadLastRun);

  // ---------------------------------------------------------------- tabs

  for (const tab of document.querySelectorAll(".tab")) {
    tab.addEventListener("click", () => {
      for (const t of document.querySelectorAll(".tab")) t.classList.toggle("active", t === tab);
      $("tab-files").hidden = tab.dataset.tab !== "files";
      $("tab-last-run").hidden = tab.dataset.tab !== "last-run";
      if (tab.dataset.tab === "last-run") loadLastRun();
    });
  }

  // ---------------------------------------------------------------- file tree and editor

  // Turns the flat list (each folder's sub-folders, then its files) into
  // nested nodes. The separator is whatever joins a path to its name.
  function buildTree(entries) {
    const root = { children: [] };
    const folders = new Map([["", root]]);
    for (const e of entries) {
      const parentPath = e.path.length > e.name.length ? e.path.slice(0, e.path.length - e.name.length - 1) : "";
      const parent = folders.get(parentPath) || root;
      const node = { ...e, children: e.type === "dir" ? [] : null };
      parent.children.push(node);
      if (e.type === "dir") folders.set(e.path, node);
    }
    return root;
  }

  // Folders are filled in when opened: a project's .venv holds thousands of files.
  function renderNodes(container, nodes) {
    for (const node of nodes) {
      const li = document.createElement("li");
      const label = document.createElement("span");
      label.textContent = node.name;
      label.title = node.path;
      if (node.type === "dir") {
        li.className = "dir collapsed";
        label.className = "label";
        const sub = document.createElement("ul");
        let filled = false;
        label.addEventListener("click", () => {
          if (!filled) { renderNodes(sub, node.children); filled = true; }
          li.classList.toggle("collapsed");
        });
        li.append(label, sub);
      } else {
        li.className = "file" + (node.path === state.openFile ? " open" : "");
        label.className = "label";
        label.addEventListener("click", () => openFile(node.path));
        li.appendChild(label);
      }
      container.appendChild(li);
    }
  }

  async function loadTree() {
    const project = state.current;
    if (!project) return;
    try {
      const entries = await api("GET", projectUrl(project, "/files"));
      if (project !== state.current) return;
      const tree = $("file-tree");
      tree.textContent = "";
      renderNodes(tree, buildTree(entries).children);
    } catch (e) { report(e); }
  }
  $("refresh-tree").addEventListener("click", loadTree);

  function closeEditor() {
    $("editor").value = "";
    $("editor").disabled = true;
    $("save-file").disabled = true;
    $("editor-path").textContent = "No file open";
  }

  async function openFile(path) {
    if (state.dirty && !confirm("Discard the unsaved changes in the editor?")) return;
    const project = state.current;
    try {
      const data = await api("GET", projectUrl(project, "/read?file=" + encodeURIComponent(path)));
      if (project !== state.current) return;
      state.openFile = path;
      state.dirty = false;
      $("editor").value = data.content;
      $("editor").disabled = false;
      $("save-file").disabled = false;
      $("editor-path").textContent = path;
      for (const li of document.querySelectorAll("#file-tree li.file")) {
        li.classList.toggle("open", li.firstChild.title === path);
      }
    } catch (e) { report(e); }
  }

  $("editor").addEventListener("input", () => {
    state.dirty = true;
    $("editor-path").textContent = state.openFile + " •";
  });

  async function saveFile() {
    if (!state.current || state.openFile === null) return;
    try {
      await api("POST", projectUrl(state.current, "/save"), { file_path: state.openFile, content: $("editor").value });
      state.dirty = false;
      $("editor-path").textContent = state.openFile;
      log(`💾 Saved ${state.openFile}`);
    } catch (e) { report(e); }
  }
  $("save-file").addEventListener("click", saveFile);
  $("editor").addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key === "s") {
      event.preventDefault();
      saveFile();
    }
  });

  // ---------------------------------------------------------------- settings and providers

  let appConfig = {};

  async function loadAppConfig() {
    try {
      appConfig = await api("GET", "/api/config/app");
    } catch (e) { report(e); return; }
    $("cfg-host").value = appConfig.HOST ?? "";
    $("cfg-port").value = appConfig.PORT ?? "";
    const browser = $("cfg-browser");
    const value = appConfig.BROWSER ?? "default";
    if (![...browser.options].some((o) => o.value === value)) {
      const option = document.createElement("option");
      option.value = option.textContent = value;
      browser.appendChild(option);
    }
    browser.value = value;
  }

  $("save-app-config").addEventListener("click", async () => {
    // Further keys of the file are sent back so that they stay.
    const data = { ...appConfig, HOST: $("cfg-host").value, PORT: $("cfg-port").value, BROWSER: $("cfg-browser").value };
    try {
      const answer = await api("POST", "/api/config/app", data);
      appConfig = data;
      $("app-config-status").textContent = answer.message;
    } catch (e) { $("app-config-status").textContent = "❌ " + e.message; }
  });

  async function loadProviders() {
    try {
      state.providers = await api("GET", "/api/config/providers");
    } catch (e) { report(e); return; }
    renderProviders();
  }

  function button(text, onClick, className = "small") {
    const b = document.createElement("button");
    b.type = "button";
    b.className = className;
    b.textContent = text;
    b.addEventListener("click", onClick);
    return b;
  }

  function renderProviders() {
    const rows = $("provider-rows");
    rows.textContent = "";
    state.providers.forEach((p, index) => {
      const tr = document.createElement("tr");
      const key = p.api_key === KEY_MASK ? KEY_MASK : p.api_key_env ? "$" + p.api_key_env : "—";
      for (const text of [p.id, p.name ?? "", p.model ?? "", key]) {
        const td = document.createElement("td");
        td.textContent = String(text);
        tr.appendChild(td);
      }
      const actions = document.createElement("td");
      actions.className = "row-actions";
      actions.append(
        button("↑", () => moveProvider(index, -1)),
        button("↓", () => moveProvider(index, 1)),
        button("Edit", () => editProvider(p)),
        button("Activate", () => activateProvider(p.id)),
        button("Delete", () => deleteProvider(p.id), "small danger"),
      );
      tr.appendChild(actions);
      rows.appendChild(tr);
    });
    // Keep the header's picker in step with the registry.
    const select = $("provider-select");
    const chosen = select.value;
    select.textContent = "";
    for (const p of state.providers) {
      const option = document.createElement("option");
      option.value = option.textContent = p.id;
      select.appendChild(option);
    }
    if (state.providers.some((p) => p.id === chosen)) select.value = chosen;
  }

  function settingsStatus(text) { $("settings-status").textContent = text; }

  async function moveProvider(index, delta) {
    const order = state.providers.map((p) => p.id);
    const target = index + delta;
    if (target < 0 || target >= order.length) return;
    [order[index], order[target]] = [order[target], order[index]];
    try {
      await api("POST", "/api/config/providers/reorder", { order });
      await loadProviders();
    } catch (e) { settingsStatus("❌ " + e.message); }
  }

  async function deleteProvider(id) {
    if (!confirm(`Delete the provider "${id}"?`)) return;
    try {
      await api("DELETE", "/api/config/providers/" + encodeURIComponent(id));
      await loadProviders();
    } catch (e) { settingsStatus("❌ " + e.message); }
  }

  async function activateProvider(id) {
    try {
      const answer = await api("POST", "/api/config/select-provider", { provider: id });
      $("active-provider").textContent = `Active: ${answer.active_provider} (${answer.active_model ?? "no model"})`;
      $("provider-select").value = answer.active_provider;
      settingsStatus(`✅ ${answer.active_provider} is active.`);
      log(`🤖 Active provider: ${answer.active_provider} (${answer.active_model ?? "no model"})`);
    } catch (e) {
      settingsStatus("❌ " + e.message);
      report(e);
    }
  }
  $("activate-provider").addEventListener("click", () => {
    const id = $("provider-select").value;
    if (id) activateProvider(id);
  });

  // Members the editor shows; any other member of a record is sent back unchanged.
  const EDITED = ["name", "base_url", "model", "cost_input", "cost_output", "api_key_env", "api_key"];
  let editing = null;

  function editProvider(p) {
    editing = p;
    $("provider-editor").hidden = false;
    $("provider-editor-title").textContent = p ? `Provider ${p.id}` : "New provider";
    $("prov-original-id").value = p ? p.id : "";
    $("prov-id").value = p ? p.id : "";
    $("prov-name").value = p?.name ?? "";
    $("prov-base-url").value = p?.base_url ?? "";
    $("prov-model").value = p?.model ?? "";
    $("prov-cost-input").value = p?.cost_input ?? 0;
    $("prov-cost-output").value = p?.cost_output ?? 0;
    $("prov-key-env").value = p?.api_key_env ?? "";
    // The mask stands for the stored key; sending it back keeps that key.
    $("prov-key").value = p && p.api_key === KEY_MASK ? KEY_MASK : "";
  }
  $("new-provider").addEventListener("click", () => editProvider(null));
  $("cancel-provider").addEventListener("click", () => { $("provider-editor").hidden = true; editing = null; });

  $("save-provider").addEventListener("click", async () => {
    const id = $("prov-id").value.trim();
    if (!id) { settingsStatus("❌ Provider ID is required"); return; }
    const record = {};
    if (editing) {
      for (const [k, v] of Object.entries(editing)) {
        if (k !== "id" && !EDITED.includes(k)) record[k] = v;
      }
    }
    const body = { id, original_id: $("prov-original-id").value || undefined, ...record };
    body.name = $("prov-name").value;
    body.base_url = $("prov-base-url").value;
    body.model = $("prov-model").value;
    body.cost_input = Number($("prov-cost-input").value || 0);
    body.cost_output = Number($("prov-cost-output").value || 0);
    const env = $("prov-key-env").value.trim();
    if (env) body.api_key_env = env;
    body.api_key = $("prov-key").value;
    try {
      await api("POST", "/api/config/providers", body);
      $("provider-editor").hidden = true;
      editing = null;
      settingsStatus(`✅ Provider ${id} saved.`);
      await loadProviders();
    } catch (e) { settingsStatus("❌ " + e.message); }
  });

  $("open-settings").addEventListener("click", () => {
    settingsStatus("");
    $("app-config-status").textContent = "";
    $("provider-editor").hidden = true;
    loadAppConfig();
    loadProviders();
    $("settings-dialog").showModal();
  });

  // ---------------------------------------------------------------- readme and shutdown

  $("download-readme").addEventListener("click", async () => {
    try {
      const res = await fetch("/readme", { credentials: "same-origin" });
      const type = res.headers.get("Content-Type") || "";
      if (type.startsWith("application/json")) {
        const data = await res.json();
        log("⚠️ " + (data.error || data.detail || "README.md not available"), "warning");
        return;
      }
      const url = URL.createObjectURL(await res.blob());
      const a = document.createElement("a");
      a.href = url;
      a.download = "README.md";
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    } catch (e) { report(e); }
  });

  $("shutdown").addEventListener("click", async () => {
    if (!confirm("Shut Vintrel down? Running programs are stopped.")) return;
    try {
      await api("POST", "/api/shutdown");
      $("stopped-overlay").hidden = false;
    } catch (e) { report(e); }
  });

  window.addEventListener("beforeunload", (event) => {
    if (state.dirty) event.preventDefault();
  });

  loadProjects();
})();
