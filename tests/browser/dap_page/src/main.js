// A debugger panel for one R cell, made of JupyterLab's own services client:
// the kernel is started through the server's REST API and spoken to over
// its websocket, the debug requests are the ones JupyterLab's debugger sends
// (debugInfo, initialize, attach, dumpCell, setBreakpoints,
// configurationDone, then stackTrace, scopes, variables on a stop), and the
// cell's source path is computed as JupyterLab computes it.
import { KernelManager, ServerConnection } from '@jupyterlab/services';
import { murmur2 } from 'murmurhash-js';

const state = { phase: 'starting', events: [], log: [], error: null };
window.dapState = state;

let kernel = null;
let seq = 0;
const waiters = [];

function el(tag, attrs = {}, children = []) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v);
  }
  for (const child of children) node.appendChild(child);
  return node;
}

async function dap(command, args = {}) {
  seq += 1;
  const future = kernel.requestDebug({ type: 'request', seq, command, arguments: args });
  const reply = await future.done;
  state.log.push(command + ': ' + (reply.content.success ? 'ok' : reply.content.message));
  if (!reply.content.success) throw new Error(command + ' failed: ' + reply.content.message);
  return reply.content.body;
}

function nextEvent(name) {
  const index = state.events.findIndex(e => e.event === name);
  if (index >= 0) return Promise.resolve(state.events.splice(index, 1)[0]);
  return new Promise(resolve => waiters.push({ name, resolve }));
}

function onEvent(event) {
  const index = waiters.findIndex(w => w.name === event.event);
  if (index >= 0) waiters.splice(index, 1)[0].resolve(event);
  else state.events.push(event);
}

function render(code, breakpoint, current, frames, variables) {
  const lines = code.replace(/\n$/, '').split('\n');
  const editor = el('div', { class: 'editor' }, lines.map((text, i) => {
    const n = i + 1;
    return el('div', { class: 'line' + (n === current ? ' current' : '') }, [
      el('span', { class: 'gutter' + (n === breakpoint ? ' breakpoint' : ''), text: String(n) }),
      el('span', { class: 'code', text })
    ]);
  }));
  const stack = el('ul', { class: 'callstack' },
    frames.map(f => el('li', { text: f.name + '  ' + f.source.name + ':' + f.line })));
  const table = el('table', { class: 'variables' }, [
    el('tr', {}, ['Name', 'Type', 'Value'].map(h => el('th', { text: h })))
  ].concat(variables.map(v => el('tr', {}, [
    el('td', { text: v.name }), el('td', { text: v.type }), el('td', { text: v.value })
  ]))));
  const panel = el('div', { class: 'panel' }, [
    el('h3', { text: 'Callstack' }), stack,
    el('h3', { text: 'Variables (Locals)' }), table
  ]);
  const root = document.getElementById('dap');
  root.replaceChildren(el('div', { class: 'title', text: 'R (Corvane): stopped at line ' + current }),
    el('div', { class: 'body' }, [editor, panel]));
}

const STYLE = `
body { font-family: sans-serif; margin: 16px; background: #fff; }
.title { font-weight: bold; margin-bottom: 8px; }
.body { display: flex; gap: 24px; }
.editor { font-family: monospace; border: 1px solid #ccc; padding: 6px 0; min-width: 480px; }
.line { white-space: pre; padding: 1px 8px 1px 0; }
.line.current { background: #fff3b0; }
.gutter { display: inline-block; width: 3em; color: #999; text-align: right; margin-right: 12px; }
.gutter.breakpoint { color: #fff; background: radial-gradient(circle, #e51400 45%, transparent 50%); }
.panel h3 { margin: 4px 0; font-size: 14px; }
.callstack { font-family: monospace; margin: 0 0 12px; padding-left: 18px; }
.variables { border-collapse: collapse; font-family: monospace; }
.variables td, .variables th { border: 1px solid #ddd; padding: 2px 8px; text-align: left; }
`;

// Starts a kernel, stops the cell at `line` and shows the stop.
window.dapRun = async function (baseUrl, token, code, line) {
  try {
    document.head.appendChild(el('style', { text: STYLE }));
    document.body.replaceChildren(el('div', { id: 'dap', text: 'starting the kernel' }));
    const serverSettings = ServerConnection.makeSettings({ baseUrl, token, appendToken: true });
    const manager = new KernelManager({ serverSettings });
    kernel = await manager.startNew({ name: 'corvane' });
    state.kernelId = kernel.id;
    kernel.iopubMessage.connect((_, msg) => {
      if (msg.header.msg_type === 'debug_event') onEvent(msg.content);
    });
    const info = await kernel.info;
    state.debugger = info.debugger;
    const restored = await dap('debugInfo');
    await dap('initialize', {
      clientID: 'jupyterlab', clientName: 'JupyterLab', adapterID: 'corvane',
      pathFormat: 'path', linesStartAt1: true, columnsStartAt1: true,
      supportsVariableType: true, supportsVariablePaging: true, supportsRunInTerminalRequest: true,
      locale: 'en-us'
    });
    await dap('attach', {});
    const path = restored.tmpFilePrefix + murmur2(code, restored.hashSeed) + restored.tmpFileSuffix;
    state.path = path;
    state.dumped = (await dap('dumpCell', { code })).sourcePath;
    await dap('setBreakpoints', { source: { path }, breakpoints: [{ line }], sourceModified: false });
    await dap('configurationDone');
    const future = kernel.requestExecute({ code });
    state.execute = future.done.then(reply => {
      state.status = reply.content.status;
    });
    future.onIOPub = msg => {
      if (msg.header.msg_type === 'stream') state.output = (state.output || '') + msg.content.text;
    };
    const stopped = await nextEvent('stopped');
    state.reason = stopped.body.reason;
    const frames = (await dap('stackTrace', { threadId: stopped.body.threadId })).stackFrames;
    const scopes = (await dap('scopes', { frameId: frames[0].id })).scopes;
    const locals = scopes.find(s => s.name === 'Locals') || scopes[0];
    const variables = (await dap('variables', { variablesReference: locals.variablesReference }))
      .variables;
    state.frames = frames;
    state.variables = variables;
    render(code, line, frames[0].line, frames, variables);
    state.phase = 'stopped';
  } catch (e) {
    state.error = String(e && e.stack || e);
    state.phase = 'failed';
  }
};

window.dapContinue = async function () {
  try {
    await dap('continue', { threadId: 1 });
    await state.execute;
    await dap('disconnect', { restart: false, terminateDebuggee: true });
    await kernel.shutdown();
    state.phase = 'done';
  } catch (e) {
    state.error = String(e && e.stack || e);
    state.phase = 'failed';
  }
};
