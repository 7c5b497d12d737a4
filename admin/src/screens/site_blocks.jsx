// Site blocks screen: domains nobody behind the machine may reach.
import DomainList from './domain_list.jsx';

export default function SiteBlocks() {
  return (
    <DomainList
      title="Blocked sites"
      path="/api/admin/site-blocks"
      addLabel="Block a domain"
      verb="blocked"
      intro="Nobody on the hotspot can reach these sites. The address is looked up once, when the domain is added."
    />
  );
}
