// The list of screens; the shell builds its navigation and routes from it.
// Each entry: path (the hash route), title, group (the menu section),
// component (the screen's default export). Order is menu order.
import Dashboard from './dashboard.jsx';
import Sessions from './sessions.jsx';
import Clients from './clients.jsx';
import Rates from './rates.jsx';
import Vouchers from './vouchers.jsx';
import Coinslot from './coinslot.jsx';
import Sales from './sales.jsx';
import Collections from './collections.jsx';
import Password from './password.jsx';

export const screens = [
  { path: '/dashboard', title: 'Dashboard', group: 'Business', component: Dashboard },
  { path: '/sessions', title: 'Sessions', group: 'Business', component: Sessions },
  { path: '/clients', title: 'Clients', group: 'Business', component: Clients },
  { path: '/rates', title: 'Rates', group: 'Business', component: Rates },
  { path: '/vouchers', title: 'Vouchers', group: 'Business', component: Vouchers },
  { path: '/coinslot', title: 'Coin slot', group: 'Business', component: Coinslot },
  { path: '/sales', title: 'Sales', group: 'Business', component: Sales },
  { path: '/collections', title: 'Collections', group: 'Business', component: Collections },
  { path: '/password', title: 'Change password', group: 'Account', component: Password },
];
