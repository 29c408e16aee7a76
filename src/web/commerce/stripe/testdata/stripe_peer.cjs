// Stripe's official Node package as the judge of webhook signatures. Reads one JSON
// document on standard input:
//   {"secret": "...", "verify": [{"payload": "...", "header": "..."}],
//    "generate": [{"payload": "...", "timestamp": 123}]}
// and writes {"verified": [true|false, ...], "generated": ["t=...,v1=...", ...]}.
const Stripe = require('stripe');

const stripe = new Stripe('sk_test_peer_check_only_0000000000');
let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const doc = JSON.parse(input);
  const verified = (doc.verify || []).map(({ payload, header }) => {
    try {
      stripe.webhooks.constructEvent(payload, header, doc.secret, 300);
      return true;
    } catch (e) {
      return false;
    }
  });
  const generated = (doc.generate || []).map(({ payload, timestamp }) =>
    stripe.webhooks.generateTestHeaderString({ payload, secret: doc.secret, timestamp }));
  process.stdout.write(JSON.stringify({ verified, generated }));
});
