// The settings form's values: what the settings route answers turned into
// form fields, and the form turned back into the keys that changed.

const TEXT_KEYS = [
  'portal_name', 'portal_announcement', 'portal_redirect_url', 'billing_mode', 'ssid', 'wifi_channel',
  'global_down_kbps', 'global_up_kbps', 'default_user_down_kbps', 'default_user_up_kbps', 'free_time_minutes',
];
const FLAG_KEYS = ['anti_hotspot', 'free_time_enabled'];

// Stored settings arrive as text or as numbers and booleans from the
// configuration; the form keeps text fields and true/false toggles.
export function settingsToForm(s) {
  const out = {};
  for (const k of TEXT_KEYS) out[k] = s[k] == null ? '' : String(s[k]);
  out.anti_hotspot = s.anti_hotspot == null ? true : s.anti_hotspot === true || s.anti_hotspot === 'true' || s.anti_hotspot === '1';
  out.free_time_enabled = s.free_time_enabled === true || s.free_time_enabled === 'true';
  return out;
}

// The PUT body: every key whose value differs from what was loaded, as text.
export function changedSettings(before, after) {
  const body = {};
  for (const k of TEXT_KEYS) if (after[k] !== before[k]) body[k] = after[k];
  for (const k of FLAG_KEYS) if (after[k] !== before[k]) body[k] = after[k] ? 'true' : 'false';
  return body;
}

// The settings each field holds, by the words the server's refusal begins with.
const FIELD_WORDS = [
  ['portal_name', 'Portal name'],
  ['portal_announcement', 'Announcement'],
  ['portal_redirect_url', 'Page after login'],
  ['free_time_minutes', 'Free minutes'],
  ['ssid', 'SSID'],
  ['wifi_channel', 'Channel'],
  ['global_down_kbps', 'Total download'],
  ['global_up_kbps', 'Total upload'],
  ['default_user_down_kbps', 'Per customer download'],
  ['default_user_up_kbps', 'Per customer upload'],
  ['billing_mode', 'Billing'],
];

export function fieldOfSentence(text) {
  const t = String(text || '').toLowerCase();
  const hit = FIELD_WORDS.find(([, words]) => t.startsWith(words.toLowerCase()));
  return hit ? hit[0] : '';
}
