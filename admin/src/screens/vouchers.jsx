import { Page } from '../ui.jsx';

export default function Vouchers() {
  return <Page title="Vouchers" />;
}
