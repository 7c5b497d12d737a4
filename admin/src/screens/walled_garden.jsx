// Walled garden screen: domains every customer may reach without paying.
import DomainList from './domain_list.jsx';

export default function WalledGarden() {
  return (
    <DomainList
      title="Walled garden"
      path="/api/admin/walled-garden"
      addLabel="Allow a domain"
      verb="reachable"
      intro="Customers can open these sites before they pay, for example a payment or help page. The address is looked up once, when the domain is added."
    />
  );
}
