// A credential store of its own for one application install: a private D-Bus session with an
// unlocked throwaway keyring (host/store/tests/with-keyring.sh), kept running until `stop`.
// Two installs on one session bus would share the device key and the stored sign-in, and the
// service takes changes signed by one device key as that device's own.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const withKeyring = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  '..',
  '..',
  'host',
  'store',
  'tests',
  'with-keyring.sh',
);

/** Starts the session and its keyring; resolves with the environment that points an app at it. */
export async function privateKeyring() {
  // The inner command prints the bus address and then waits for its input to close.
  const child = spawn(
    'dbus-run-session',
    ['--', withKeyring, 'sh', '-c', 'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const address = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the private keyring exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', resolve);
  });
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    /** Ends the keyring daemon and the session bus, and waits for them. */
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
