// A page that runs Jupyter's widget manager (the HTML manager that
// ipywidgets publishes, with its controls and output widgets) against a live
// kernel through the notebook server, as a notebook front end would: widget
// comms, views of widget outputs, Output widgets that capture the messages
// of the request their msg_id names, and a reload that restores every widget
// from the kernel. The tests drive it through window.page.
import { KernelManager, ServerConnection } from '@jupyterlab/services';
import { HTMLManager } from '@jupyter-widgets/html-manager';
import * as htmlOutput from '@jupyter-widgets/html-manager/lib/output';
import { shims } from '@jupyter-widgets/base';
import '@jupyter-widgets/controls/css/widgets-base.css';
import '@jupyter-widgets/controls/css/labvariables.css';

const VIEW_MIME = 'application/vnd.jupyter.widget-view+json';

// The Output widget as a notebook runs it: while msg_id names a request,
// that request's outputs go into the widget instead of the cell.
class LiveOutputModel extends htmlOutput.OutputModel {
  initialize(attributes, options) {
    super.initialize(attributes, options);
    this._hooked = null;
    this.listenTo(this, 'change:msg_id', this.hookMsgId);
    this.hookMsgId();
  }

  hookMsgId() {
    const kernel = this.widget_manager.kernel;
    if (this._hooked) kernel.removeMessageHook(this._hooked, this._hook);
    this._hooked = null;
    const id = this.get('msg_id');
    if (!id) return;
    this._hook = (msg) => {
      this.capture(msg);
      return false;
    };
    kernel.registerMessageHook(id, this._hook);
    this._hooked = id;
  }

  capture(msg) {
    const type = msg.header.msg_type;
    if (['execute_result', 'display_data', 'stream', 'error'].includes(type)) {
      this.outputs.add({ ...msg.content, output_type: type });
    } else if (type === 'clear_output') {
      this.clear_output(msg.content.wait);
    } else {
      return;
    }
    window.page.captured += 1;
    window.page.lastCapture = performance.now();
    this.set('outputs', this.outputs.toJSON(), { newMessage: true });
    this.save_changes();
  }
}

const outputModule = { ...htmlOutput, OutputModel: LiveOutputModel };

class LiveManager extends HTMLManager {
  constructor(kernel) {
    super();
    this.kernel = kernel;
    kernel.registerCommTarget(this.comm_target_name, async (comm, msg) => {
      await this.handle_comm_open(new shims.services.Comm(comm), msg);
    });
  }

  loadClass(className, moduleName, moduleVersion) {
    if (moduleName === '@jupyter-widgets/output') {
      return Promise.resolve(outputModule[className]);
    }
    return super.loadClass(className, moduleName, moduleVersion);
  }

  async _create_comm(targetName, modelId, data, metadata, buffers) {
    const comm = this.kernel.createComm(targetName, modelId);
    if (data || metadata) comm.open(data, metadata, buffers);
    return new shims.services.Comm(comm);
  }

  async _get_comm_info() {
    const reply = await this.kernel.requestCommInfo({ target_name: this.comm_target_name });
    return reply.content.comms;
  }

  // Restoring by asking each widget in turn means the kernel did not answer
  // request_states: the tests want to know.
  async _loadFromKernelModels() {
    window.page.fellBack = true;
    return super._loadFromKernelModels();
  }
}

async function showView(modelId, into) {
  const model = await page.manager.get_model(modelId);
  const el = document.createElement('div');
  el.className = 'widget-area';
  el.dataset.modelId = modelId;
  into.appendChild(el);
  const view = await page.manager.create_view(model, {});
  await page.manager.display_view(view, el);
  return el;
}

const page = {
  ready: false,
  error: null,
  captured: 0,
  fellBack: false,
  restored: 0,
  kernel: null,
  manager: null,

  // Runs a cell; outputs go below it, widget views rendered. Resolves with
  // the reply's status once the kernel is idle and every view is shown.
  async run(code) {
    const cell = document.createElement('div');
    cell.className = 'cell';
    document.getElementById('cells').appendChild(cell);
    const views = [];
    let text = '';
    const future = page.kernel.requestExecute({ code, stop_on_error: true, allow_stdin: false });
    future.onIOPub = (msg) => {
      const type = msg.header.msg_type;
      if (type === 'display_data' || type === 'execute_result') {
        const data = msg.content.data;
        if (data[VIEW_MIME]) {
          views.push(showView(data[VIEW_MIME].model_id, cell));
        } else {
          const pre = document.createElement('pre');
          pre.textContent = data['text/plain'] || '';
          cell.appendChild(pre);
        }
      } else if (type === 'stream' || type === 'error') {
        const pre = document.createElement('pre');
        pre.className = type;
        pre.textContent = msg.content.text || msg.content.evalue;
        text += pre.textContent;
        cell.appendChild(pre);
      }
    };
    const reply = await future.done;
    await Promise.all(views);
    return { status: reply.content.status, text };
  },

  // The documents of the images the Output widgets show (SVG as text).
  outputImages() {
    const texts = [];
    for (const el of document.querySelectorAll('.widget-output img, .widget-output svg')) {
      if (!el.src) {
        texts.push(el.outerHTML);
        continue;
      }
      const [head, body] = el.src.split(',', 2);
      try {
        texts.push(head.endsWith(';base64') ? atob(body) : decodeURIComponent(body));
      } catch (e) {
        texts.push('');
      }
    }
    return texts;
  },

  // What a reloaded notebook does: every widget back from the kernel, and
  // the views asked for shown again.
  async restore(modelIds) {
    await page.manager._loadFromKernel();
    const into = document.getElementById('cells');
    for (const id of modelIds) await showView(id, into);
    page.restored = modelIds.length;
  },
};
window.page = page;

// Debian's notebook server speaks the kernel websocket without a
// subprotocol; a browser refuses a handshake that asks for one it does not
// answer, so none is asked and the connection uses the classic framing.
class PlainWebSocket extends WebSocket {
  constructor(url) {
    super(url);
  }
}

async function start() {
  const params = new URLSearchParams(window.location.search);
  const baseUrl = window.location.origin + '/';
  const serverSettings = ServerConnection.makeSettings({
    baseUrl,
    wsUrl: baseUrl.replace(/^http/, 'ws'),
    token: params.get('token'),
    appendToken: true,
    WebSocket: PlainWebSocket,
  });
  const kernels = new KernelManager({ serverSettings });
  await kernels.ready;
  const id = params.get('kernel');
  page.kernel = id
    ? kernels.connectTo({ model: { id, name: 'corvane' } })
    : await kernels.startNew({ name: 'corvane' });
  await page.kernel.info;
  page.manager = new LiveManager(page.kernel);
  page.kernelId = page.kernel.id;
  page.ready = true;
}

start().catch((e) => {
  page.error = String((e && e.stack) || e);
});
