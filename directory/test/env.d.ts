declare namespace Cloudflare {
  interface Env {
    INVITES: DurableObjectNamespace<import("../src/store").InviteStore>;
    FAILURES: DurableObjectNamespace<import("../src/throttle").FailedLookups>;
    CLIENT_ADDRESS_HEADER?: string;
  }
}
