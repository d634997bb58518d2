// A real OpenID Connect provider for the sign-in tests, on loopback.
//
//   node oidc_peer.mjs --redirect-uri URI [--client-id ID] [--resource URL]
//                      [--access-ttl SECONDS]
//
// Listens on 127.0.0.1 with a port of the system's choice and prints
// "READY <port>" once it accepts requests. The provider is mounted under
// "/oidc" (issuer http://127.0.0.1:<port>/oidc). The login and consent pages
// are the provider's development forms: any login name and password work.
// GET /__stats answers the number of successful grants per grant type.
import http from 'node:http';
import Provider from 'oidc-provider';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, cur, i, all) => {
    if (cur.startsWith('--')) acc.push([cur.slice(2), all[i + 1]]);
    return acc;
  }, []),
);
const redirectUri = args['redirect-uri'];
const clientId = args['client-id'] || 'zephratestclient000001';
const resource = args.resource || 'https://api.zephra.test/api';
const accessTtl = Number(args['access-ttl'] || 3600);

const grants = {};
const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `http://127.0.0.1:${port}/oidc`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      token_endpoint_auth_method: 'none',
      redirect_uris: [redirectUri],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    pkce: { required: () => true },
    scopes: ['openid', 'profile', 'email', 'offline_access'],
    claims: { openid: ['sub'], profile: ['name', 'preferred_username'], email: ['email'] },
    findAccount: async (ctx, id) => ({
      accountId: id,
      claims: async () => ({ sub: id, preferred_username: id, name: id, email: `${id}@example.test` }),
    }),
    issueRefreshToken: async () => true,
    rotateRefreshToken: true,
    ttl: { AccessToken: accessTtl, AuthorizationCode: 60, RefreshToken: 86400, Grant: 86400, Session: 86400, Interaction: 600 },
    cookies: { keys: ['zephra-peer-cookie-key'] },
    features: {
      devInteractions: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: async () => resource,
        useGrantedResource: async () => true,
        getResourceServerInfo: async () => ({
          scope: 'api',
          accessTokenFormat: 'jwt',
          accessTokenTTL: accessTtl,
        }),
      },
    },
  });
  provider.on('grant.success', (ctx) => {
    const type = ctx.oidc.params.grant_type;
    grants[type] = (grants[type] || 0) + 1;
  });
  provider.on('server_error', (ctx, err) => console.error('server_error', err));
  const callback = provider.callback();
  server.on('request', (req, res) => {
    if (req.url === '/__stats') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ grants }));
      return;
    }
    if (req.url.startsWith('/oidc/') || req.url === '/oidc') {
      req.originalUrl = req.url;
      req.baseUrl = '/oidc';
      req.url = req.url.slice('/oidc'.length) || '/';
      callback(req, res);
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  process.stdout.write(`READY ${port}\n`);
});
