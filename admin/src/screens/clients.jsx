import { Page } from '../ui.jsx';

export default function Clients() {
  return <Page title="Clients" />;
}
