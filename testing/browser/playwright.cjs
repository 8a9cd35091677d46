// playwright-core as the protected browser driver sees it in tests: the same
// module, with every Chromium launch forced to the machine's own browser.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const core = require(path.join(__dirname, '..', 'npm', 'node_modules', 'playwright-core'));
const executablePath = process.env.DV_CHROMIUM || '/usr/bin/chromium';

const chromium = new Proxy(core.chromium, {
  get(target, name) {
    if (name === 'launch') {
      return (options = {}) => {
        // Tests may ask for a line per launch, with the switches it was given.
        if (process.env.DV_LAUNCH_LOG) fs.appendFileSync(process.env.DV_LAUNCH_LOG, JSON.stringify(options.args || []) + '\n');
        return target.launch({ ...options, executablePath });
      };
    }
    const value = target[name];
    return typeof value === 'function' ? value.bind(target) : value;
  },
});

module.exports = { ...core, chromium };
