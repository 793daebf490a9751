// A debugger panel for one R cell, driven by JupyterLab's own debugger
// service and session (@jupyterlab/debugger) on a session of JupyterLab's
// services client, without the rest of the application: the service decides
// whether the kernel can be debugged (its kernel spec), restores and starts
// the debugger, names the cell and sets its breakpoints, and on a stop fills
// its model's call stack and variables, which the page shows as its sidebar
// would.
import {
  KernelManager,
  KernelSpecManager,
  ServerConnection,
  SessionManager
} from '@jupyterlab/services';
import { Debugger } from '@jupyterlab/debugger';

const state = { phase: 'starting', error: null };
window.dapState = state;

let service = null;
let connection = null;

function el(tag, attrs = {}, children = []) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v);
  }
  for (const child of children) node.appendChild(child);
  return node;
}

function signalled(signal, test) {
  return new Promise(resolve => {
    const slot = (_, value) => {
      if (test(value)) {
        signal.disconnect(slot);
        resolve(value);
      }
    };
    signal.connect(slot);
  });
}

function render(code, breakpoint, current, frames, scopes) {
  const lines = code.replace(/\n$/, '').split('\n');
  const editor = el('div', { class: 'editor' }, lines.map((text, i) => {
    const n = i + 1;
    return el('div', { class: 'line' + (n === current ? ' current' : '') }, [
      el('span', { class: 'gutter' + (n === breakpoint ? ' breakpoint' : ''), text: String(n) }),
      el('span', { class: 'code', text })
    ]);
  }));
  const stack = el('ul', { class: 'callstack' },
    frames.map(f => el('li', { text: f.name + '  ' + (f.source ? f.source.name : '') + ':' + f.line })));
  const tables = scopes.map(scope => el('div', {}, [
    el('h3', { text: 'Variables: ' + scope.name }),
    el('table', { class: 'variables' }, [
      el('tr', {}, ['Name', 'Type', 'Value'].map(h => el('th', { text: h })))
    ].concat(scope.variables.map(v => el('tr', {}, [
      el('td', { text: v.name }), el('td', { text: v.type }), el('td', { text: v.value })
    ]))))
  ]));
  const panel = el('div', { class: 'panel' }, [el('h3', { text: 'Callstack' }), stack].concat(tables));
  const root = document.getElementById('dap');
  root.replaceChildren(el('div', { class: 'title', text: 'R (Corvane): stopped at line ' + current }),
    el('div', { class: 'body' }, [editor, panel]));
}

const STYLE = `
body { font-family: sans-serif; margin: 16px; background: #fff; }
.title { font-weight: bold; margin-bottom: 8px; }
.body { display: flex; gap: 24px; align-items: flex-start; }
.editor { font-family: monospace; border: 1px solid #ccc; padding: 6px 0; min-width: 480px; }
.line { white-space: pre; padding: 1px 8px 1px 0; }
.line.current { background: #fff3b0; }
.gutter { display: inline-block; width: 3em; color: #999; text-align: right; margin-right: 12px; }
.gutter.breakpoint { color: #fff; background: radial-gradient(circle, #e51400 45%, transparent 50%); }
.panel h3 { margin: 4px 0; font-size: 14px; }
.callstack { font-family: monospace; margin: 0 0 12px; padding-left: 18px; }
.variables { border-collapse: collapse; font-family: monospace; margin-bottom: 12px; }
.variables td, .variables th { border: 1px solid #ddd; padding: 2px 8px; text-align: left; }
`;

// Starts a notebook session on the kernel, stops the cell at `line` and
// shows the stop.
window.dapRun = async function (baseUrl, token, code, line) {
  try {
    document.head.appendChild(el('style', { text: STYLE }));
    document.body.replaceChildren(el('div', { id: 'dap', text: 'starting the kernel' }));
    const serverSettings = ServerConnection.makeSettings({ baseUrl, token, appendToken: true });
    const specsManager = new KernelSpecManager({ serverSettings });
    const sessions = new SessionManager({
      serverSettings, kernelManager: new KernelManager({ serverSettings })
    });
    connection = await sessions.startNew({
      path: 'debugged.ipynb', type: 'notebook', name: 'debugged.ipynb', kernel: { name: 'corvane' }
    });
    await connection.kernel.info;
    const config = new Debugger.Config();
    service = new Debugger.Service({ config, specsManager });
    state.available = await service.isAvailable(connection);
    service.session = new Debugger.Session({ connection, config });
    await service.restoreState(true);
    state.started = service.isStarted;
    // the cell's name as JupyterLab computes it, and the kernel's for it
    state.path = service.getCodeId(code);
    state.dumped = (await service.session.sendRequest('dumpCell', { code })).body.sourcePath;
    await service.updateBreakpoints(code, [{ line, verified: true }], state.path);
    state.breakpoints = (service.model.breakpoints.getBreakpoints(state.path) || []).map(b => b.line);

    const future = connection.kernel.requestExecute({ code });
    state.execute = future.done.then(reply => {
      state.status = reply.content.status;
    });
    future.onIOPub = msg => {
      if (msg.header.msg_type === 'stream') state.output = (state.output || '') + msg.content.text;
    };
    const stopped = signalled(service.eventMessage, event => event.event === 'stopped');
    const frames = signalled(service.model.callstack.framesChanged, f => f.length > 0);
    const scopes = signalled(service.model.variables.changed, () =>
      service.model.variables.scopes.some(s => s.variables.length > 0));
    state.reason = (await stopped).body.reason;
    state.frames = await frames;
    await scopes;
    state.scopes = service.model.variables.scopes;
    render(code, line, state.frames[0].line, state.frames, state.scopes);
    state.phase = 'stopped';
  } catch (e) {
    state.error = String((e && e.stack) || e);
    state.phase = 'failed';
  }
};

window.dapContinue = async function () {
  try {
    await service.continue();
    await state.execute;
    await service.stop();
    await connection.shutdown();
    state.phase = 'done';
  } catch (e) {
    state.error = String((e && e.stack) || e);
    state.phase = 'failed';
  }
};
