declare namespace Cloudflare {
  interface Env {
    INVITES: DurableObjectNamespace<import("../src/store").InviteStore>;
  }
}
