// A list of domains kept by the firewall (walled garden, site blocks): the
// rows with the address found when each was added, an add form and deletes.
import { useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { Page, Section, Field, Table, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

// `verb`: what the list does to a domain ("blocked", "reachable without
// paying"), said on rows and after an add.
export default function DomainList({ title, path, intro, addLabel, verb }) {
  const loaded = useLoad(path, []);
  const { data, error, reload } = loaded;
  const [domain, setDomain] = useState('');
  const [added, setAdded] = useState(null);

  const add = async () => {
    setAdded(null);
    const name = domain.trim();
    const row = await api('POST', path, { domain: name });
    setAdded({ domain: (row && row.domain) || name, ok: isResolved(row || {}) });
    setDomain('');
    reload();
  };
  const remove = async (row) => {
    await api('DELETE', `${path}/${row.id}`);
    reload();
  };

  const columns = [
    { key: 'domain', label: 'Domain' },
    {
      key: 'ip',
      label: 'Address',
      render: (r) =>
        isResolved(r) ? (
          r.ip
        ) : (
          <span class="badge badge-warn" data-testid="unresolved">
            Not {verb} yet: the name did not resolve
          </span>
        ),
    },
    {
      key: 'actions',
      label: '',
      render: (r) => (
        <ActionButton kind="danger" confirm={`Remove ${r.domain}?`} onClick={() => remove(r)}>Remove</ActionButton>
      ),
    },
  ];

  return (
    <Page title={title}>
      <p class="hint">{intro}</p>
      <LoadState load={loaded} what="list" />
      <Section title={addLabel}>
        <form onSubmit={(e) => e.preventDefault()}>
          <Field label="Domain" placeholder="example.com" autocapitalize="off" required maxLength={253}
            pattern="[A-Za-z0-9]([A-Za-z0-9\-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9\-]*[A-Za-z0-9])?)*\.?" invalidText="Enter a domain name, for example example.com."
            value={domain} onInput={(e) => setDomain(e.target.value)} />
          <ActionButton type="submit" kind="primary" onClick={add}>Add</ActionButton>
        </form>
        {added && added.ok && <Notice kind="success">{added.domain} was added and is {verb} now.</Notice>}
        {added && !added.ok && (
          <Notice kind="warn">
            {added.domain} was added, but its name did not resolve, so it is not {verb} yet. Check the machine's
            internet connection, then remove it and add it again: it is {verb} once it resolves.
          </Notice>
        )}
      </Section>
      <Section title="Entries">
        <Table columns={columns} rows={data} empty="No entries yet." />
      </Section>
    </Page>
  );
}

// A row whose look-up found no address is in no firewall set.
function isResolved(r) {
  return r.resolved === undefined ? !!r.ip : !!r.resolved;
}
