// The one polling loop of the end-to-end waits.

// Asks `predicate` every `intervalMs` until it answers something true, and answers that; a throw
// counts as not yet. Fails naming `what` and the last answer after `timeoutMs`.
export async function poll(predicate, { timeoutMs, intervalMs, what }) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await predicate();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
  throw new Error(`waiting for ${what} timed out (last: ${last})`);
}
