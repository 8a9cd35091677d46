// playwright-core as the protected browser driver sees it in tests: the same
// module, with every Chromium launch forced to the machine's own browser.
'use strict';
const path = require('node:path');

const core = require(path.join(__dirname, '..', 'npm', 'node_modules', 'playwright-core'));
const executablePath = process.env.DV_CHROMIUM || '/usr/bin/chromium';

const chromium = new Proxy(core.chromium, {
  get(target, name) {
    if (name === 'launch') return (options = {}) => target.launch({ ...options, executablePath });
    const value = target[name];
    return typeof value === 'function' ? value.bind(target) : value;
  },
});

module.exports = { ...core, chromium };
