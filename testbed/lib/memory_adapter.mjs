// Storage of one realm's provider models (sessions, codes, tokens, grants) in memory. Each realm has
// its own store, so a token of one realm is never found by another.
const epochSeconds = () => Math.floor(Date.now() / 1000);

export function memoryAdapterFor(store) {
  return class RealmMemoryAdapter {
    constructor(name) {
      this.name = name;
    }

    key(id) {
      return `${this.name}:${id}`;
    }

    async upsert(id, payload, expiresIn) {
      const expiresAt = expiresIn ? epochSeconds() + expiresIn : undefined;
      store.entries.set(this.key(id), { payload: { ...payload }, expiresAt });
      if (payload.grantId) {
        const keys = store.byGrant.get(payload.grantId) ?? new Set();
        keys.add(this.key(id));
        store.byGrant.set(payload.grantId, keys);
      }
      if (payload.uid) store.byUid.set(`${this.name}:${payload.uid}`, id);
      if (payload.userCode) store.byUserCode.set(`${this.name}:${payload.userCode}`, id);
    }

    async find(id) {
      const key = this.key(id);
      const entry = store.entries.get(key);
      if (!entry) return undefined;
      if (entry.expiresAt !== undefined && entry.expiresAt <= epochSeconds()) {
        store.entries.delete(key);
        return undefined;
      }
      return { ...entry.payload };
    }

    async findByUid(uid) {
      const id = store.byUid.get(`${this.name}:${uid}`);
      return id === undefined ? undefined : this.find(id);
    }

    async findByUserCode(userCode) {
      const id = store.byUserCode.get(`${this.name}:${userCode}`);
      return id === undefined ? undefined : this.find(id);
    }

    async consume(id) {
      const entry = store.entries.get(this.key(id));
      if (entry) entry.payload.consumed = epochSeconds();
    }

    async destroy(id) {
      store.entries.delete(this.key(id));
    }

    async revokeByGrantId(grantId) {
      for (const key of store.byGrant.get(grantId) ?? []) store.entries.delete(key);
      store.byGrant.delete(grantId);
    }
  };
}

export function newRealmStore() {
  return { entries: new Map(), byGrant: new Map(), byUid: new Map(), byUserCode: new Map() };
}
