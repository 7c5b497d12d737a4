// A list of domains kept by the firewall (walled garden, site blocks): the
// rows with the address found when each was added, an add form and deletes.
import { useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { Page, Section, Field, Table, ActionButton, Notice, LoadState, errorSentence } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { domainOf } from '../lib/forms.js';

const NO_DOMAIN = 'Enter a domain name, for example example.com, or paste a link to the site.';

// `verb`: what the list does to a domain ("blocked", "reachable without
// paying"), said on rows and after an add.
export default function DomainList({ title, path, intro, addLabel, verb }) {
  const loaded = useLoad(path, []);
  const { data, error, reload } = loaded;
  const [domain, setDomain] = useState('');
  const [added, setAdded] = useState(null);
  const typed = domainOf(domain);

  const add = async () => {
    setAdded(null);
    const name = domainOf(domain);
    const row = await api('POST', path, { domain: name });
    setAdded({ domain: (row && row.domain) || name, ok: isResolved(row || {}) });
    setDomain('');
    reload();
  };
  const remove = async (row) => {
    await api('DELETE', `${path}/${row.id}`);
    reload();
  };
  // The machine looks a name up only when it is added: a row whose name did
  // not resolve is taken off and added again.
  const lookUpAgain = async (row) => {
    setAdded(null);
    await api('DELETE', `${path}/${row.id}`);
    let again;
    try {
      again = await api('POST', path, { domain: row.domain });
    } catch (err) {
      reload();
      throw new Error(`${row.domain} was taken off the list to be looked up again, but could not be added back: ${errorSentence(err)} Add it again above.`);
    }
    setAdded({ domain: row.domain, ok: isResolved(again || {}) });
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
        <div class="buttons">
          {!isResolved(r) && <ActionButton onClick={() => lookUpAgain(r)}>Look up again</ActionButton>}
          <ActionButton kind="danger" confirm={`Remove ${r.domain}?`} onClick={() => remove(r)}>Remove</ActionButton>
        </div>
      ),
    },
  ];

  return (
    <Page title={title}>
      <p class="hint">{intro}</p>
      <LoadState load={loaded} what="list" />
      <Section title={addLabel}>
        <form onSubmit={(e) => e.preventDefault()}>
          <Field label="Domain" placeholder="example.com" autocapitalize="off" required maxLength={2000}
            validate={(t) => (domainOf(t) ? '' : NO_DOMAIN)} invalidText={NO_DOMAIN}
            hint={typed && typed !== domain.trim() ? `Adds ${typed}` : undefined}
            value={domain} onInput={(e) => setDomain(e.target.value)} />
          <ActionButton type="submit" kind="primary" onClick={add}>Add</ActionButton>
        </form>
        {added && added.ok && <Notice kind="success">{added.domain} was added and is {verb} now.</Notice>}
        {added && !added.ok && (
          <Notice kind="warn">
            {added.domain} was added, but its name did not resolve, so it is not {verb} yet. Check the machine's
            internet connection, then press Look up again on its row: it is {verb} once it resolves.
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
