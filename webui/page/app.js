// The settings page. Everything from the server is shown through textContent, never as HTML.
'use strict';

const EIGHT = ['server_enable', 'server_addr', 'server_port', 'server_trans', 'server_ssl',
  'server_ca_path', 'server_facfilter', 'server_sevfilter'];
// The extension keys: a file without them means today's behaviour, so they are sent only when
// the file holds them or the admin has set them.
const FIRST_EXTRA = ['server_cert_path', 'server_key_path', 'server_format'];
const SECOND = ['server2_enable', 'server2_addr', 'server2_port', 'server2_trans', 'server2_ssl',
  'server2_ca_path', 'server2_cert_path', 'server2_key_path', 'server2_format'];
const KEYS = EIGHT.concat(FIRST_EXTRA, SECOND);
const LABELS = {
  server_enable: 'Forward logs', server_addr: 'Server address', server_port: 'Port',
  server_trans: 'Transport', server_ssl: 'TLS', server_ca_path: 'CA certificate file',
  server_facfilter: 'Facilities', server_sevfilter: 'Severities',
  server_cert_path: 'Client certificate file', server_key_path: 'Client private key file',
  server_format: 'Message format', server2_enable: 'Second destination',
  server2_addr: 'Second server address', server2_port: 'Second server port',
  server2_trans: 'Second server transport', server2_ssl: 'Second server TLS',
  server2_ca_path: 'Second server CA certificate file',
  server2_cert_path: 'Second client certificate file',
  server2_key_path: 'Second client private key file',
  server2_format: 'Second server message format',
};
const STAGE_LABELS = {
  resolving: 'Resolving the server name', connecting: 'Connecting', tls: 'TLS handshake',
  sent: 'Test message sent', confirmed: 'Server confirmed it',
};
const CODE_REQUIRED = 3;
const STATUS_EVERY_MS = 2000;
const TEST_POLL_MS = 200;
// A test ends by itself well within this; the page stops asking after it.
const TEST_POLL_LIMIT = 3000;

const token = document.querySelector('meta[name="vorn-token"]').content;
const $ = (id) => document.getElementById(id);
const touched = new Set();
// The extension keys the loaded file holds.
let inFile = new Set();
// The failure of the last test, shown at its field until that field changes.
let testProblem = null;

async function api(method, path, body) {
  const options = { method, headers: {} };
  if (method !== 'GET') {
    options.headers['Content-Type'] = 'application/json';
    options.headers['X-Vorn-Token'] = token;
    options.body = JSON.stringify(body || {});
  }
  const response = await fetch(path, options);
  let data = {};
  try {
    data = await response.json();
  } catch (e) {
    data = { error: 'the appliance answered ' + response.status };
  }
  return { status: response.status, data };
}

function valueOf(key) {
  const control = $(key);
  if (control.type === 'checkbox') {
    return key.endsWith('_enable') ? (control.checked ? 'yes' : 'no')
      : (control.checked ? '1' : '0');
  }
  return control.value;
}

const kept = (key) => inFile.has(key) || touched.has(key);

// The eight, the first destination's extension keys that are kept, and the second destination
// whole once any of its keys is.
function values(firstOnly) {
  const settings = {};
  const second = !firstOnly && SECOND.some(kept);
  for (const key of KEYS) {
    if (EIGHT.includes(key) || (FIRST_EXTRA.includes(key) && kept(key)) ||
        (second && SECOND.includes(key))) {
      settings[key] = valueOf(key);
    }
  }
  return settings;
}

function fill(settings) {
  inFile = new Set(Object.keys(settings).filter((key) => !EIGHT.includes(key)));
  for (const key of KEYS) {
    const control = $(key);
    const value = settings[key] || '';
    if (control.type === 'checkbox') {
      control.checked = value === 'yes' || value === '1';
    } else if (control.tagName === 'SELECT') {
      control.value = value || control.options[0].value;
    } else {
      control.value = value;
    }
  }
}

// Shows each key's problems at its field; keys not in the list are cleared.
function showProblems(problems, showAll) {
  const byKey = {};
  if (testProblem) {
    byKey[testProblem.key] = [testProblem.message];
  }
  for (const problem of problems) {
    // "Needed" waits until the admin has been at the field (or saves).
    const shown = showAll || touched.has(problem.key) || problem.code !== CODE_REQUIRED;
    if (shown && KEYS.includes(problem.key)) {
      (byKey[problem.key] = byKey[problem.key] || []).push(problem.message);
    }
  }
  for (const key of KEYS) {
    const messages = byKey[key] || [];
    $(key + '-problem').textContent = messages.join(' ');
    if (messages.length) {
      $(key).setAttribute('aria-invalid', 'true');
    } else {
      $(key).removeAttribute('aria-invalid');
    }
  }
  return Object.keys(byKey);
}

let checkSerial = 0;
async function check() {
  const serial = ++checkSerial;
  const { status, data } = await api('POST', '/api/check', { settings: values() });
  if (serial !== checkSerial) {
    return;  // a later change has asked again
  }
  if (status === 200) {
    showProblems(data.problems, false);
  }
}

async function load() {
  const { status, data } = await api('GET', '/api/settings');
  if (status !== 200) {
    $('save-result').textContent = data.error || 'The settings could not be read.';
    $('save-result').className = 'result bad';
    return;
  }
  $('settings-file').textContent = data.file + (data.exists ? '' : ' (not there yet)');
  fill(data.settings);
  touched.clear();
  showProblems([], false);
}

async function save(event) {
  event.preventDefault();
  const result = $('save-result');
  result.textContent = 'Saving…';
  result.className = 'result';
  testProblem = null;
  const { status, data } = await api('POST', '/api/save', { settings: values() });
  if (status === 200) {
    result.textContent = 'Saved.';
    result.className = 'result good';
    await load();
    return;
  }
  const keys = showProblems(data.problems || [], true);
  result.textContent = keys.length
    ? 'Not saved: check ' + keys.map((k) => LABELS[k]).join(', ') + '.'
    : 'Not saved: ' + (data.error || 'the appliance answered ' + status) + '.';
  result.className = 'result bad';
  if (keys.length) {
    $(keys[0]).focus();
  }
}

// --- Connection test ---------------------------------------------------------------------------

let runningTest = null;

function stagesOf(test) {
  const list = ['resolving', 'connecting'];
  if (test.tls) list.push('tls');
  list.push('sent');
  if (!test.udp) list.push('confirmed');
  return list;
}

// Resolving, connecting and TLS are under way while they are the stage; "sent" and "confirmed"
// are done once reached, and while the message is out the confirmation is what is awaited.
function drawTest(test) {
  const list = $('stages');
  list.replaceChildren();
  const ended = test.result !== 'running';
  const stages = stagesOf(test);
  const reached = stages.filter((stage) => test.reached.includes(stage));
  const current = reached.length ? stages.indexOf(reached[reached.length - 1]) : -1;
  const doneStage = current >= 0 && ['sent', 'confirmed'].includes(stages[current]);
  const underWay = doneStage ? current + 1 : current;
  stages.forEach((stage, index) => {
    const item = document.createElement('li');
    item.textContent = STAGE_LABELS[stage];
    item.dataset.stage = stage;
    let state = 'pending';
    if (index < underWay || (index === current && doneStage)) {
      state = 'done';
    } else if (index === underWay) {
      if (!ended) state = 'active';
      else if (test.result === 'failed' || test.result === 'cancelled') state = 'failed';
      else if (test.result === 'delivered' || test.result === 'sent') state = 'done';
    }
    item.dataset.state = state;
    list.appendChild(item);
  });
  const result = $('test-result');
  result.className = 'result';
  if (!ended) {
    result.textContent = 'Testing…';
    return;
  }
  const texts = {
    delivered: 'Delivered: the server confirmed it has the test message.',
    sent: 'Sent over UDP: nothing confirms that a datagram arrived; look on the server.',
    cancelled: 'Cancelled.',
    busy: 'Busy: another connection test is running on this appliance; try again shortly.',
  };
  if (test.result === 'failed') {
    const field = LABELS[test.key];
    result.textContent = 'Failed: ' + test.reason + (field ? ' (field: ' + field + ')' : '');
    if (field) {
      testProblem = { key: test.key, message: test.reason };
      showProblems([], false);
    }
  } else {
    result.textContent = texts[test.result] || test.result;
  }
  result.className = test.result === 'delivered' || test.result === 'sent' ? 'result good'
    : 'result bad';
}

function testControls(running) {
  $('test').disabled = running;
  $('cancel').hidden = !running;
}

async function startTest() {
  $('test-panel').hidden = false;
  testProblem = null;
  showProblems([], false);
  testControls(true);
  $('stages').replaceChildren();
  $('test-result').textContent = 'Starting…';
  $('test-result').className = 'result';
  // The test tries the first destination, as the form holds it.
  const { status, data } = await api('POST', '/api/test', { settings: values(true) });
  if (status !== 200) {
    $('test-result').textContent = 'Not started: ' + (data.error || status);
    $('test-result').className = 'result bad';
    testControls(false);
    return;
  }
  runningTest = data.id;
  drawTest(data);
  $('cancel').focus();
  let test = data;
  for (let i = 0; i < TEST_POLL_LIMIT && !test.finished; i++) {
    await new Promise((resolve) => setTimeout(resolve, TEST_POLL_MS));
    const answer = await api('GET', '/api/test/' + data.id);
    if (answer.status !== 200) {
      break;
    }
    test = answer.data;
    drawTest(test);
    if (test.result !== 'running') {
      $('cancel').hidden = true;
    }
  }
  runningTest = null;
  testControls(false);
  $('test').focus();
}

async function cancelTest() {
  if (runningTest !== null) {
    $('cancel').disabled = true;
    await api('POST', '/api/test/' + runningTest + '/cancel');
    $('cancel').disabled = false;
  }
}

// --- Status and service ------------------------------------------------------------------------

function count(value, unit) {
  return value === null || value === undefined ? 'unknown (root only, while running)'
    : String(value) + (unit || '');
}

async function refreshStatus() {
  const { status, data } = await api('GET', '/api/status');
  if (status !== 200) {
    $('status-state').textContent = 'unknown: ' + (data.error || status);
    $('status-state').dataset.state = 'unknown';
    return;
  }
  const state = $('status-state');
  state.textContent = data.state + (data.pid ? ' (pid ' + data.pid + ')' : '') +
    (data.unknown_reason ? ': ' + data.unknown_reason : '');
  state.dataset.state = data.state;
  $('status-destination').textContent = data.server
    ? data.server + ':' + (data.port === null ? '?' : data.port) + ' over ' +
      (data.transport || '?').toUpperCase() + (data.tls ? ' with TLS' : '')
    : '–';
  const second = data.destinations === 2;
  $('status-destination2-label').hidden = !second;
  $('status-destination2').hidden = !second;
  $('status-destination2').textContent = second && data.server2
    ? data.server2 + ':' + (data.port2 === null ? '?' : data.port2) + ' over ' +
      (data.transport2 || '?').toUpperCase() + (data.tls2 ? ' with TLS' : '')
    : '–';
  $('status-processed').textContent = count(data.counters.processed);
  $('status-dropped').textContent = count(data.counters.dropped);
  $('status-queued').textContent = count(data.counters.queued);
  $('status-disk').textContent = count(data.counters.disk_bytes, ' bytes');
  $('status-error').textContent = data.last_error || 'none';
}

let statusTimer = null;
async function statusLoop() {
  clearTimeout(statusTimer);
  try {
    await refreshStatus();
  } finally {
    if (document.visibilityState === 'visible') {
      statusTimer = setTimeout(statusLoop, STATUS_EVERY_MS);
    }
  }
}

async function service(action) {
  const buttons = document.querySelectorAll('button[data-action]');
  buttons.forEach((b) => { b.disabled = true; });
  const result = $('service-result');
  result.textContent = action[0].toUpperCase() + action.slice(1) + '…';
  result.className = 'result';
  try {
    const { status, data } = await api('POST', '/api/service', { action });
    const reasons = (data.reasons || []).map((r) => (LABELS[r.key] ? LABELS[r.key] + ': ' : '') +
      r.message);
    if (status === 200) {
      result.textContent = action[0].toUpperCase() + action.slice(1) + ': done.' +
        (reasons.length ? ' ' + reasons.join(' ') : '');
      result.className = 'result good';
    } else {
      result.textContent = action[0].toUpperCase() + action.slice(1) + ' failed: ' +
        (reasons.length ? reasons.join(' ') : data.error || status);
      result.className = 'result bad';
    }
  } finally {
    buttons.forEach((b) => { b.disabled = false; });
    await statusLoop();
  }
}

// --- Wiring ------------------------------------------------------------------------------------

let inputTimer = null;
for (const key of KEYS) {
  const control = $(key);
  const changed = () => {
    touched.add(key);
    if (testProblem && testProblem.key === key) {
      testProblem = null;
    }
  };
  control.addEventListener('change', () => {
    changed();
    check();
  });
  control.addEventListener('input', () => {
    changed();
    clearTimeout(inputTimer);
    inputTimer = setTimeout(check, 400);
  });
}
$('settings').addEventListener('submit', save);
$('test').addEventListener('click', startTest);
$('cancel').addEventListener('click', cancelTest);
document.querySelectorAll('button[data-action]').forEach((button) => {
  button.addEventListener('click', () => service(button.dataset.action));
});
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') {
    statusLoop();
  }
});
load().then(statusLoop);
