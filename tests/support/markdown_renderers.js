// Renders Markdown texts the way notebooks do, for the display tests.
//
// Reads {"texts": [...], "debian": path or null, "jupyterlab": static folder or null}
// on standard input and writes {"<renderer>": [{"html": ..., "math": [...]}, ...]}.
//
// - "marked-debian": Debian's node-marked (GFM on, its defaults otherwise).
// - "jupyterlab-<chunk>": each marked that JupyterLab's static bundle holds, run as
//   JupyterLab renders Markdown output: its removeMath cuts the maths out of the
//   source, marked renders the rest (GFM), and its replaceMath puts the maths back
//   into the HTML. "math" lists the pieces handed to MathJax, as HTML text.
'use strict';

const fs = require('fs');
const path = require('path');

// The modules of one rspack/webpack chunk file, without running any of them.
function chunkModules(file) {
  const sandbox = {};
  const self = new Proxy(sandbox, {
    get: (target, key) => (key in target ? target[key] : (target[key] = [])),
  });
  new Function('self', fs.readFileSync(file, 'utf8'))(self);
  const modules = {};
  for (const list of Object.values(sandbox)) {
    for (const [, defs] of list) Object.assign(modules, defs);
  }
  return modules;
}

// Runs one module of a chunk that needs nothing from other modules.
function runModule(factory) {
  const module = { exports: {} };
  const require = {
    r(exports) { Object.defineProperty(exports, '__esModule', { value: true }); },
    d(exports, getters, values) {
      for (const key in getters) Object.defineProperty(exports, key, { enumerable: true, get: getters[key] });
      Object.assign(exports, values || {});
    },
  };
  factory(module, module.exports, require);
  return module.exports;
}

function jupyterlabPipelines(folder) {
  const files = fs.readdirSync(folder).filter((name) => name.endsWith('.js'));
  let maths = null;
  const markeds = [];
  for (const name of files) {
    const source = fs.readFileSync(path.join(folder, name), 'utf8');
    const hasMarked = source.includes('markedjs/marked');
    const hasMaths = source.includes('dollarInlineMath') && source.includes('Microsoft Internet Explorer');
    if (!hasMarked && !hasMaths) continue;
    for (const factory of Object.values(chunkModules(path.join(folder, name)))) {
      const text = factory.toString();
      if (hasMarked && text.includes('markedjs/marked') && text.includes('gfm:')) {
        markeds.push([name.split('.')[0], runModule(factory).marked]);
      } else if (hasMaths && !maths && text.includes('Microsoft Internet Explorer') && text.includes('@@')) {
        maths = runModule(factory);
      }
    }
  }
  if (!maths) return {};
  // The module exports removeMath (returns {text, math}) and replaceMath (returns text).
  globalThis.navigator = { appName: 'Netscape' };  // processMath asks for the browser
  const functions = Object.values(maths).filter((f) => typeof f === 'function');
  const removeMath = functions.find((f) => typeof f('$x$') === 'object');
  const replaceMath = functions.find((f) => f !== removeMath);
  const pipelines = {};
  for (const [chunk, marked] of markeds) {
    pipelines[`jupyterlab-${chunk}`] = (source) => {
      const parts = removeMath(source);
      const html = marked.parse(parts.text, { gfm: true, async: false });
      return { html: replaceMath(html, parts.math), math: parts.math };
    };
  }
  return pipelines;
}

const request = JSON.parse(fs.readFileSync(0, 'utf8'));
const renderers = {};
if (request.debian) {
  const { marked } = require(request.debian);
  renderers['marked-debian'] = (source) => ({ html: marked.parse(source, { gfm: true }), math: [] });
}
if (request.jupyterlab) Object.assign(renderers, jupyterlabPipelines(request.jupyterlab));

const out = {};
for (const [name, render] of Object.entries(renderers)) out[name] = request.texts.map(render);
process.stdout.write(JSON.stringify(out));
