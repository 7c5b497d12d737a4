// Theme screen: the portal's colour preset or custom colours, the coin
// screen's texts, the background image and the hold music, with a live
// preview of the portal card.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError } from '../lib/api.js';
import { Page, Section, Field, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { useForm } from '../lib/form_state.js';
import { previewButton } from '../lib/contrast.js';

export const COLOR_KEYS = [
  ['accent', 'Accent'], ['accentHover', 'Accent (pressed)'], ['background', 'Background'],
  ['backgroundCard', 'Card'], ['text', 'Text'], ['textMuted', 'Muted text'],
  ['textHeading', 'Headings'], ['border', 'Borders'],
];

// The PUT body: a preset name alone, or "custom" with the eight colours;
// the coin-screen texts always (a body without them clears them).
export function themeBody(v, preset) {
  const body = { template: preset || 'custom', coinScreenTitle: v.coinScreenTitle || '', coinScreenSubtitle: v.coinScreenSubtitle || '' };
  if (!preset) for (const [k] of COLOR_KEYS) body[k] = v[k] || '';
  return body;
}

// A colour's code as the portal takes it: # and six hex digits. A bad code
// says so beside it when the theme is saved.
function ColorCode({ value, label, onInput }) {
  const [bad, setBad] = useState(false);
  return (
    <>
      <input type="text" value={value} maxLength={7} pattern="#[0-9a-fA-F]{6}" autocapitalize="off" aria-label={`${label} code`}
        aria-invalid={bad ? 'true' : undefined}
        onInput={(e) => { if (e.currentTarget.validity.valid) setBad(false); onInput(e); }}
        onInvalid={(e) => { e.preventDefault(); setBad(true); }} />
      {bad && <small class="field-error" role="alert">Write the colour as # and six digits or letters a to f, like #22c55e.</small>}
    </>
  );
}

function Preview({ t }) {
  const bg = t.backgroundImage ? `url(/theme/${encodeURIComponent(t.backgroundImage)}?v=${t.version || 0}) center/cover, ${t.background}` : t.background;
  return (
    <div class="theme-preview" style={{ background: bg, color: t.text, borderColor: t.border }} aria-label="Portal preview">
      <div style={{ background: t.backgroundCard, border: `1px solid ${t.border}`, borderRadius: '12px', padding: '16px', maxWidth: '280px', margin: '24px auto' }}>
        <h3 style={{ color: t.textHeading, margin: '0 0 4px' }}>{t.coinScreenTitle || 'Insert coins'}</h3>
        <p style={{ color: t.textMuted, margin: '0 0 12px' }}>{t.coinScreenSubtitle || 'Drop a coin to start browsing'}</p>
        <div style={{ ...previewButton(t.accent), borderRadius: '8px', padding: '10px', textAlign: 'center', fontWeight: 600 }}>Insert coin</div>
      </div>
    </div>
  );
}

function Upload({ kind, label, accept, current, onDone }) {
  const [file, setFile] = useState(null);
  const upload = async () => {
    if (!file) throw new ApiError(400, 'Choose a file first.');
    const fd = new FormData();
    fd.append('file', file);
    await api('POST', `/api/admin/theme/upload/${kind}`, fd);
    setFile(null);
    onDone();
  };
  const remove = async () => {
    await api('DELETE', `/api/admin/theme/delete/${kind}`);
    onDone();
  };
  return (
    <div class="upload">
      <p>{label}: <strong>{current || 'none'}</strong></p>
      <label class="field">
        <span>Choose {kind === 'background' ? 'an image' : 'a sound file'}</span>
        <input type="file" name={kind} accept={accept} onChange={(e) => setFile(e.target.files?.[0] || null)} />
      </label>
      <div class="buttons">
        <ActionButton kind="primary" onClick={upload}>Upload</ActionButton>
        {current && <ActionButton kind="danger" confirm={`Remove the ${label.toLowerCase()}?`} onClick={remove}>Remove</ActionButton>}
      </div>
    </div>
  );
}

export default function Theme() {
  const load = useLoad('/api/admin/theme', []);
  const { data, error, reload } = load;
  const templates = useLoad('/api/admin/theme/templates', []);
  const [preset, setPreset] = useState('');
  const [version, setVersion] = useState(0);
  const [saved, setSaved] = useState('');
  const f = useForm({});
  // The form is filled once, from the first answer. Later answers (the
  // reload after a save or an upload) bring only the file names, so what
  // the operator types meanwhile is never replaced by the server's copy.
  const filled = useRef(false);
  useEffect(() => {
    if (!data) return;
    if (!filled.current) {
      filled.current = true;
      f.reset({ ...data });
      setPreset(data.template && data.template !== 'custom' ? data.template : '');
    } else {
      f.set('backgroundImage', data.backgroundImage);
      f.set('holdMusic', data.holdMusic);
    }
  }, [data]);

  const pick = (tpl) => {
    setPreset(tpl.name);
    for (const [k] of COLOR_KEYS) f.set(k, tpl.colors[k]);
  };
  const editColor = (k, v) => { setPreset(''); f.set(k, v); };
  const save = async () => {
    setSaved('');
    await api('PUT', '/api/admin/theme', themeBody(f.values, preset));
    setSaved('Theme saved. Customers see it on their next page load.');
    reload();
  };
  const afterFile = () => { setVersion((n) => n + 1); reload(); };
  const v = f.values;

  if (!data) return <Page title="Portal theme"><LoadState load={load} what="the theme" /></Page>;
  return (
    <Page title="Portal theme">
      <LoadState load={load} what="theme" />
      <Section title="Preview">
        <Preview t={{ ...v, version }} />
      </Section>
      <Section title="Presets">
        <div class="swatches">
          {(templates.data || []).map((t) => (
            <button type="button" key={t.name} class={preset === t.name ? 'swatch selected' : 'swatch'} onClick={() => pick(t)} title={t.description}>
              <span style={{ background: t.colors.background, borderColor: t.colors.accent }}><i style={{ background: t.colors.accent }} /></span>
              {t.label}
            </button>
          ))}
        </div>
      </Section>
      <form onSubmit={(e) => e.preventDefault()}>
      <Section title={preset ? 'Colours (editing one makes the theme custom)' : 'Custom colours'}>
        <div class="color-grid">
          {COLOR_KEYS.map(([k, label]) => (
            <label class="field color" key={k}>
              <span>{label}</span>
              <input type="color" value={/^#[0-9a-fA-F]{6}$/.test(v[k] || '') ? v[k] : '#000000'} onInput={(e) => editColor(k, e.target.value)} aria-label={`${label} colour`} />
              <ColorCode value={v[k] || ''} label={label} onInput={(e) => editColor(k, e.target.value)} />
            </label>
          ))}
        </div>
      </Section>
      <Section title="Coin screen">
        <p class="hint">
          The portal shows these texts, and the announcement of the Settings screen, as plain text: markup such as
          HTML tags is not used and shows as typed.
        </p>
        <Field label="Title" {...f.text('coinScreenTitle')} />
        <Field label="Subtitle" {...f.text('coinScreenSubtitle')} />
      </Section>
      <div class="buttons">
        <ActionButton kind="primary" type="submit" onClick={save}>Save theme</ActionButton>
        {saved && <Notice kind="success">{saved}</Notice>}
      </div>
      </form>
      <Section title="Background image">
        <p class="hint">JPG, PNG or WebP, up to 2 MB.</p>
        <Upload kind="background" label="Background image" accept=".jpg,.jpeg,.png,.webp,image/jpeg,image/png,image/webp" current={data?.backgroundImage} onDone={afterFile} />
      </Section>
      <Section title="Hold music">
        <p class="hint">MP3, OGG or WAV, up to 5 MB. Plays while a customer inserts coins.</p>
        <Upload kind="music" label="Hold music" accept=".mp3,.ogg,.wav,audio/*" current={data?.holdMusic} onDone={afterFile} />
        {data?.holdMusic && <audio controls preload="none" src={`/theme/${encodeURIComponent(data.holdMusic)}?v=${version}`} />}
      </Section>
    </Page>
  );
}
