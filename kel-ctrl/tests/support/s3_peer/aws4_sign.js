// The independent reference signer: reads a JSON array of requests on stdin and prints one
// JSON array of Authorization header values, each signed by aws4.
'use strict';
const aws4 = require('aws4');
let input = '';
process.stdin.on('data', d => { input += d; });
process.stdin.on('end', () => {
  const out = JSON.parse(input).map(c => {
    const headers = Object.assign({}, c.headers);
    const signer = new aws4.RequestSigner(
        {service: 's3', region: c.region, method: c.method, host: c.host, path: c.path, headers,
         body: Buffer.from(c.body_base64 || '', 'base64'), doNotModifyHeaders: true},
        {accessKeyId: c.access_key, secretAccessKey: c.secret, sessionToken: c.session_token});
    signer.datetime = headers['x-amz-date'];  // the request's own time
    return signer.sign().headers.Authorization;
  });
  process.stdout.write(JSON.stringify(out));
});
