import { Page } from '../ui.jsx';

export default function Dashboard() {
  return <Page title="Dashboard" />;
}
