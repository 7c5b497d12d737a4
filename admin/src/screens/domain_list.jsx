// A list of domains kept by the firewall (walled garden, site blocks): the
// rows with the address found when each was added, an add form and deletes.
import { useState } from 'preact/hooks';
import { api } from '../api.js';
import { Page, Section, Field, Table, ActionButton, useLoad, Notice } from '../ui.jsx';

export default function DomainList({ title, path, intro, addLabel }) {
  const { data, error, reload } = useLoad(path, []);
  const [domain, setDomain] = useState('');

  const add = async () => {
    await api('POST', path, { domain: domain.trim() });
    setDomain('');
    reload();
  };
  const remove = async (row) => {
    await api('DELETE', `${path}/${row.id}`);
    reload();
  };

  const columns = [
    { key: 'domain', label: 'Domain' },
    { key: 'ip', label: 'Address', render: (r) => r.ip || 'not resolved' },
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
      {error && <Notice kind="error">{error.message}</Notice>}
      <Section title={addLabel}>
        <form onSubmit={(e) => e.preventDefault()}>
          <Field label="Domain" placeholder="example.com" autocapitalize="off" value={domain} onInput={(e) => setDomain(e.target.value)} />
          <ActionButton kind="primary" onClick={add}>Add</ActionButton>
        </form>
      </Section>
      <Section title="Entries">
        <Table columns={columns} rows={data || []} empty="No entries yet." />
      </Section>
    </Page>
  );
}
