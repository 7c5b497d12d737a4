// The operations screens' own logic: times typed into forms as the RFC 3339
// text the routes parse, schedules as cron expressions and back, and the
// settings form's changed keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { localToRFC3339, toLocalInput, utcDay } from '../src/lib/form_state.js';
import { cronFor, describeCron, DAYS } from '../src/lib/cron_text.js';
import { settingsToForm, changedSettings, fieldOfSentence } from '../src/lib/settings_form.js';

function inZone(tz, fn) {
  const old = process.env.TZ;
  process.env.TZ = tz;
  try {
    fn();
  } finally {
    process.env.TZ = old;
  }
}

test('a datetime-local value becomes RFC 3339 with the browser zone offset', () => {
  const cases = [
    ['Asia/Manila', '2026-01-31T23:59', '2026-01-31T23:59:00+08:00'],
    ['Asia/Kolkata', '2026-06-01T08:05', '2026-06-01T08:05:00+05:30'],
    ['America/New_York', '2026-01-15T12:00', '2026-01-15T12:00:00-05:00'],
    ['America/New_York', '2026-07-15T12:00', '2026-07-15T12:00:00-04:00'],
    ['America/St_Johns', '2026-01-15T00:30', '2026-01-15T00:30:00-03:30'],
    ['UTC', '2030-12-31T00:00', '2030-12-31T00:00:00+00:00'],
  ];
  for (const [tz, local, want] of cases) {
    inZone(tz, () => {
      const got = localToRFC3339(local);
      assert.equal(got, want, tz);
      // The same instant as the browser meant, and it reads back into the input.
      assert.equal(new Date(got).getTime(), new Date(local).getTime(), tz);
      assert.equal(toLocalInput(got), local, tz);
    });
  }
  assert.equal(localToRFC3339(''), '');
  assert.equal(localToRFC3339('not a time'), '');
});

test('server times that are unset read as an empty input', () => {
  assert.equal(toLocalInput('0001-01-01T00:00:00Z'), '');
  assert.equal(toLocalInput(null), '');
  assert.equal(toLocalInput('garbage'), '');
});

test('a promotion day is the UTC day of its stored midnight, in any zone', () => {
  for (const tz of ['Asia/Manila', 'America/Los_Angeles']) {
    inZone(tz, () => assert.equal(utcDay('2026-06-01T00:00:00Z'), '2026-06-01', tz));
  }
  assert.equal(utcDay(''), '');
});

test('schedule times become the one-number fields the scheduler matches', () => {
  const cases = [
    ['03:30', '0', '30 3 * * 0'],
    ['00:00', '*', '0 0 * * *'],
    ['23:05', '6', '5 23 * * 6'],
    ['7:09', '*', '9 7 * * *'],
  ];
  for (const [time, day, want] of cases) assert.equal(cronFor(time, day), want);
  assert.equal(cronFor('', '*'), '');
  assert.equal(cronFor('3pm', '*'), '');
});

test('schedules made by the form read back in words; others stay as written', () => {
  for (const d of DAYS) {
    assert.equal(describeCron(cronFor('04:07', d.value)), `${d.label} at 04:07`);
  }
  for (const expr of ['*/5 * * * *', '0 3 1 * *', '0 3 * * 7', 'free words', '0 3 * *']) {
    assert.equal(describeCron(expr), expr);
  }
});

test('only the settings the operator changed are sent, all as text', () => {
  const loaded = settingsToForm({
    portal_name: 'Shop', billing_mode: 'time', global_down_kbps: 10240, anti_hotspot: true, free_time_enabled: 'true',
  });
  assert.equal(loaded.global_down_kbps, '10240');
  assert.deepEqual(changedSettings(loaded, { ...loaded }), {});
  assert.deepEqual(
    changedSettings(loaded, { ...loaded, global_down_kbps: '20480', anti_hotspot: false, free_time_enabled: false }),
    { global_down_kbps: '20480', anti_hotspot: 'false', free_time_enabled: 'false' },
  );
});

test('the anti-hotspot switch reads as the server tests it', () => {
  assert.equal(settingsToForm({}).anti_hotspot, true); // absent counts as on
  for (const [v, on] of [['true', true], ['1', true], ['false', false], ['True', false], [false, false]]) {
    assert.equal(settingsToForm({ anti_hotspot: v }).anti_hotspot, on, String(v));
  }
  assert.equal(settingsToForm({ free_time_enabled: 'True' }).free_time_enabled, false);
});

test('a refused setting is shown beside the field its sentence names', () => {
  const cases = [
    ['Page after login must be empty or a full address beginning with http:// or https://', 'portal_redirect_url'],
    ['Free minutes must be a whole number from 0 (the default, 10 minutes) to 1440 (one day).', 'free_time_minutes'],
    ['Total download must be a whole number of kbit/s from 0 (the default, 100 Mbit/s) to 10000000.', 'global_down_kbps'],
    ['Per customer upload must be a whole number', 'default_user_up_kbps'],
    ['SSID must be at most 32 characters', 'ssid'],
    ['Channel must be a whole number from 0 (automatic) to 196.', 'wifi_channel'],
    ['Something else went wrong', ''],
  ];
  for (const [text, key] of cases) assert.equal(fieldOfSentence(text), key, text);
});
