// The UI layer's modules depend on each other in one direction only, and loading a module does
// nothing but define things. Read from the sources, so a new import that breaks either rule
// fails here with the offending edge named.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

const UI = path.resolve('ui');

/** What each layer may import besides itself; `app` (the composition root) may import anything. */
const ALLOWED: Readonly<Record<string, readonly string[]>> = {
  shell: [],
  proof: ['shell'],
  studio: ['shell', 'proof'],
  cloud: ['shell', 'proof'],
  workspace: ['shell', 'proof', 'studio', 'cloud'],
  app: ['shell', 'proof', 'studio', 'cloud', 'workspace'],
};

/** The one module that may act when it is loaded: the entry that starts the application. */
const ENTRY = 'app/main.ts';

function modules(): string[] {
  return (readdirSync(UI, { recursive: true }) as string[])
    .map((file) => file.split(path.sep).join('/'))
    .filter((file) => file.endsWith('.ts') && !file.startsWith('tests/'))
    .sort();
}

function layerOf(module: string): string {
  const slash = module.indexOf('/');
  return slash < 0 ? '(root)' : module.slice(0, slash);
}

/** The modules a source imports (static, re-exports, side-effect and dynamic imports). */
export function importsOf(module: string, source: string): string[] {
  const specifiers = new Set<string>();
  const patterns = [
    /^\s*(?:import|export)\s[^'";]*?\sfrom\s*['"]([^'"]+)['"]/gms,
    /^\s*import\s*['"]([^'"]+)['"]/gm,
    /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  for (const pattern of patterns) {
    for (const match of source.matchAll(pattern)) {
      const specifier = match[1] ?? '';
      if (specifier.startsWith('.')) {
        const resolved = path.posix.normalize(path.posix.join(path.posix.dirname(module), specifier));
        specifiers.add(resolved.endsWith('.ts') ? resolved : `${resolved}.ts`);
      }
    }
  }
  return [...specifiers].sort();
}

function graph(): Map<string, string[]> {
  const edges = new Map<string, string[]>();
  for (const module of modules()) {
    edges.set(module, importsOf(module, readFileSync(path.join(UI, module), 'utf8')));
  }
  return edges;
}

/** The first import circle found, as a path that starts and ends with the same module. */
export function findCycle(edges: ReadonlyMap<string, readonly string[]>): string[] | null {
  const done = new Set<string>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const visit = (module: string): string[] | null => {
    if (onStack.has(module)) {
      return [...stack.slice(stack.indexOf(module)), module];
    }
    if (done.has(module)) {
      return null;
    }
    stack.push(module);
    onStack.add(module);
    for (const next of edges.get(module) ?? []) {
      const cycle = visit(next);
      if (cycle) {
        return cycle;
      }
    }
    stack.pop();
    onStack.delete(module);
    done.add(module);
    return null;
  };
  for (const module of edges.keys()) {
    const cycle = visit(module);
    if (cycle) {
      return cycle;
    }
  }
  return null;
}

/** Imports against the direction of the layers, as "from → to". */
export function wrongWayImports(edges: ReadonlyMap<string, readonly string[]>): string[] {
  const wrong: string[] = [];
  for (const [from, targets] of edges) {
    const layer = layerOf(from);
    for (const to of targets) {
      const target = layerOf(to);
      const allowed = ALLOWED[layer];
      if (target === 'app' && from !== ENTRY && layer !== 'app') {
        wrong.push(`${from} → ${to} (nothing imports the composition root)`);
      } else if (!allowed) {
        wrong.push(`${from} → ${to} (${layer} is not a layer)`);
      } else if (target !== layer && !allowed.includes(target)) {
        wrong.push(`${from} → ${to} (${layer} may not import ${target})`);
      }
    }
  }
  return wrong;
}

// A statement at the top of a module that does something: a call, an assignment, a loop.
// Prettier puts top-level statements at column 0, so a line-based look is enough.
const ACTION =
  /^(?:(?:void|await|new)\s|(?:if|for|while|switch)\s*\(|try\s*\{|[A-Za-z_$][\w$]*(?:(?:\?\.|\.)[\w$]+|\[[^\]]*\])*\s*(?:\(|=(?![=>])|\+\+|--|[-+*/|&]=))/;
const DEFINITION =
  /^(?:import|export|const|let|function|async\s+function|class|interface|type|declare|enum)\b/;

/** Lines of a module that act when it is loaded. */
export function loadTimeActions(source: string): string[] {
  const found: string[] = [];
  let inTemplate = false;
  for (const line of source.split('\n')) {
    // Lines inside a multi-line template literal are text, not statements.
    const ticks = (line.match(/(?<!\\)`/g) ?? []).length;
    const wasInTemplate = inTemplate;
    if (ticks % 2 === 1) {
      inTemplate = !inTemplate;
    }
    if (wasInTemplate || DEFINITION.test(line)) {
      continue;
    }
    if (ACTION.test(line)) {
      found.push(line.trim());
    }
  }
  return found;
}

test('the rules find what they look for', () => {
  assert.deepEqual(importsOf('proof/chain.ts', "import { a } from '../shell/state';\nimport('./x');"), [
    'proof/x.ts',
    'shell/state.ts',
  ]);
  assert.deepEqual(
    findCycle(
      new Map([
        ['a.ts', ['b.ts']],
        ['b.ts', ['c.ts']],
        ['c.ts', ['a.ts']],
      ]),
    ),
    ['a.ts', 'b.ts', 'c.ts', 'a.ts'],
  );
  assert.deepEqual(wrongWayImports(new Map([['shell/views.ts', ['proof/pane.ts']]])), [
    'shell/views.ts → proof/pane.ts (shell may not import proof)',
  ]);
  assert.deepEqual(
    loadTimeActions(
      'const a = 1;\nsetViewSwitcher(switchWorkspaceView);\nwindow.__tolvaneEmit = () => {};\nexport function f() {}',
    ),
    ['setViewSwitcher(switchWorkspaceView);', 'window.__tolvaneEmit = () => {};'],
  );
});

test('no import circle among the UI modules', () => {
  const cycle = findCycle(graph());
  assert.equal(cycle, null, `import circle: ${cycle?.join(' → ')}`);
});

test('every import follows the direction of the layers', () => {
  assert.deepEqual(wrongWayImports(graph()), []);
});

test('loading a module only defines things (the entry alone starts the application)', () => {
  const acting: string[] = [];
  for (const module of modules()) {
    if (module === ENTRY) {
      continue;
    }
    for (const line of loadTimeActions(readFileSync(path.join(UI, module), 'utf8'))) {
      acting.push(`${module}: ${line}`);
    }
  }
  assert.deepEqual(acting, []);
});
