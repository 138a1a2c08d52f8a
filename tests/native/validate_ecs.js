// Checks every object of JSON Lines reports against ECS's own field
// definitions (EcsFlat of the npm package @elastic/ecs): each field outside
// fixtarnel.* is an ECS field of its type, the categorisation fields hold
// allowed values, and each event.type is one that an event.category of the
// same object expects. Prints one line per fault and exits 1 if there is any.
//
//   node validate_ecs.js ECS_MODULE_DIR REPORT...
'use strict';
const fs = require('fs');
const { EcsFlat, EcsVersion } = require(process.argv[2]);

const TEXT_TYPES = new Set(['keyword', 'constant_keyword', 'wildcard', 'text', 'match_only_text', 'ip']);
const INTEGER_TYPES = new Set(['long', 'integer', 'short', 'byte', 'unsigned_long']);
const NUMBER_TYPES = new Set(['float', 'double', 'half_float', 'scaled_float']);
// ISO 8601 in UTC, to the nanosecond at most.
const UTC_DATE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z$/;

function flatten(object, prefix, fields) {
  for (const [key, value] of Object.entries(object)) {
    const name = prefix ? `${prefix}.${key}` : key;
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) flatten(value, name, fields);
    else fields.push([name, value]);
  }
  return fields;
}

function typeFault(definition, value) {
  const type = definition.type;
  if (TEXT_TYPES.has(type)) return typeof value === 'string' ? null : `a ${type} must be a string`;
  if (INTEGER_TYPES.has(type)) return Number.isInteger(value) ? null : `a ${type} must be an integer`;
  if (NUMBER_TYPES.has(type)) return typeof value === 'number' ? null : `a ${type} must be a number`;
  if (type === 'date') {
    return typeof value === 'string' && UTC_DATE.test(value) && !Number.isNaN(Date.parse(value))
      ? null : 'a date must be ISO 8601 in UTC';
  }
  if (type === 'boolean') return typeof value === 'boolean' ? null : 'a boolean must be true or false';
  return `type ${type} is not one this checker knows`;
}

// One field and its value; a nested field (email.attachments) is a list of
// objects whose own fields are checked under its name.
function checkField(name, value, faults) {
  const definition = EcsFlat[name];
  if (!definition) {
    faults.push(`${name}: not an ECS ${EcsVersion} field`);
    return;
  }
  const isArray = Array.isArray(value);
  if (isArray && !(definition.normalize || []).includes('array')) faults.push(`${name}: ECS does not make it an array`);
  for (const item of isArray ? value : [value]) {
    if (definition.type === 'nested') {
      if (item === null || typeof item !== 'object' || Array.isArray(item)) faults.push(`${name}: a nested field holds objects`);
      else for (const [inner, innerValue] of flatten(item, name, [])) checkField(inner, innerValue, faults);
      continue;
    }
    const fault = typeFault(definition, item);
    if (fault) faults.push(`${name}: ${fault}: ${JSON.stringify(item)}`);
    if (definition.allowed_values && !definition.allowed_values.some((allowed) => allowed.name === item))
      faults.push(`${name}: ${JSON.stringify(item)} is not an allowed value`);
  }
}

function checkObject(object) {
  const faults = [];
  const byName = new Map();
  for (const [name, value] of flatten(object, '', [])) {
    byName.set(name, value);
    if (!name.startsWith('fixtarnel.')) checkField(name, value, faults);
  }
  for (const required of ['@timestamp', 'ecs.version', 'event.kind', 'event.category', 'event.type', 'event.action', 'event.outcome'])
    if (!byName.has(required)) faults.push(`${required}: missing`);
  if (byName.get('ecs.version') !== EcsVersion) faults.push(`ecs.version: not ${EcsVersion}`);
  const categories = EcsFlat['event.category'].allowed_values;
  for (const type of byName.get('event.type') || []) {
    const expected = (byName.get('event.category') || []).some((category) => {
      const definition = categories.find((allowed) => allowed.name === category);
      return definition && (definition.expected_event_types || []).includes(type);
    });
    if (!expected) faults.push(`event.type: ${type} is expected by none of the categories`);
  }
  return faults;
}

let failed = false;
let objects = 0;
for (const report of process.argv.slice(3)) {
  const lines = fs.readFileSync(report, 'utf8').split('\n');
  if (lines.pop() !== '') {
    console.log(`${report}: does not end with a line end`);
    failed = true;
  }
  lines.forEach((line, index) => {
    let object;
    try {
      object = JSON.parse(line);
    } catch (error) {
      console.log(`${report}:${index + 1}: not JSON: ${error.message}`);
      failed = true;
      return;
    }
    objects += 1;
    for (const fault of checkObject(object)) {
      console.log(`${report}:${index + 1}: ${fault}`);
      failed = true;
    }
  });
}
if (objects === 0) {
  console.log('no object to check');
  failed = true;
}
process.exit(failed ? 1 : 0);
