import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

type Handler = (...args: never[]) => void

interface FakeProgram {
  sent: { callId: string; command: string; args: unknown }[]
  answer(callId: string, ok: boolean, payloadJson: string): void
  emit(name: string, payloadJson: string): void
}

/** Plays the program's side of the channel, the way qwebchannel.js shows it. */
function installProgram(objectName = 'bridge'): FakeProgram {
  const settled: Handler[] = []
  const events: Handler[] = []
  const program: FakeProgram = {
    sent: [],
    answer: (callId, ok, payloadJson) => settled.forEach((h) => (h as (...a: unknown[]) => void)(callId, ok, payloadJson)),
    emit: (name, payloadJson) => events.forEach((h) => (h as (...a: unknown[]) => void)(name, payloadJson)),
  }
  const object = {
    invoke: (callId: string, command: string, argsJson: string) =>
      program.sent.push({ callId, command, args: JSON.parse(argsJson) }),
    settled: { connect: (h: Handler) => settled.push(h) },
    event: { connect: (h: Handler) => events.push(h) },
  }
  ;(globalThis as Record<string, unknown>).window = {
    qt: { webChannelTransport: {} },
    QWebChannel: function (_transport: unknown, ready: (channel: unknown) => void) {
      ready({ objects: { [objectName]: object } })
    },
  }
  return program
}

async function loadBridge() {
  vi.resetModules()
  return import('./bridge')
}

async function flush() {
  for (let i = 0; i < 5; i++) await Promise.resolve()
}

describe('bridge', () => {
  let program: FakeProgram
  beforeEach(() => {
    program = installProgram()
  })
  afterEach(() => {
    delete (globalThis as Record<string, unknown>).window
  })

  it.each([
    ['an object', '{"success":true,"b":[1,2]}', { success: true, b: [1, 2] }],
    ['null', 'null', null],
    ['a text', '"C:\\\\path"', 'C:\\path'],
  ])('resolves with the JSON value: %s', async (_name, payload, expected) => {
    const { invoke } = await loadBridge()
    const reply = invoke('get_config', { configPath: '/x' })
    await flush()
    expect(program.sent).toEqual([{ callId: '1', command: 'get_config', args: { configPath: '/x' } }])
    program.answer('1', true, payload)
    await expect(reply).resolves.toEqual(expected)
  })

  it.each([
    ['a JSON text', '"Failed to parse response: x"', 'Failed to parse response: x'],
    ['text that is not JSON', 'plain failure', 'plain failure'],
    ['another JSON value', '{"code":1}', '{"code":1}'],
  ])('rejects with a plain string: %s', async (_name, payload, expected) => {
    const { invoke } = await loadBridge()
    const reply = invoke('poll_print_jobs', { domainUrl: 'u', key: 'k' })
    await flush()
    program.answer('1', false, payload)
    await expect(reply).rejects.toBe(expected)
  })

  it('matches answers to calls by id, in any order, and sends no arguments as {}', async () => {
    const { invoke } = await loadBridge()
    const first = invoke('get_latest_logs')
    const second = invoke('update_tray_status')
    await flush()
    expect(program.sent.map((s) => s.args)).toEqual([{}, {}])
    program.answer('2', true, '"second"')
    program.answer('1', true, '["first"]')
    program.answer('1', true, '"ignored: already answered"')
    await expect(first).resolves.toEqual(['first'])
    await expect(second).resolves.toBe('second')
  })

  it('listens through the event plug-in and dispatches events locally', async () => {
    const { listen } = await loadBridge()
    const seen: unknown[] = []
    const subscribing = listen('check-for-updates', (payload) => seen.push(payload))
    await flush()
    expect(program.sent[0]).toMatchObject({ command: 'plugin:event|listen', args: { event: 'check-for-updates' } })
    program.answer('1', true, '1')
    const stop = await subscribing
    program.emit('check-for-updates', 'null')
    program.emit('other', '{"x":1}')
    stop()
    program.emit('check-for-updates', 'null')
    expect(seen).toEqual([null])
  })

  it('a refused subscription rejects and hears nothing', async () => {
    const { listen } = await loadBridge()
    const seen: unknown[] = []
    const subscribing = listen('check-for-updates', (payload) => seen.push(payload))
    await flush()
    program.answer('1', false, '"not allowed"')
    await expect(subscribing).rejects.toBe('not allowed')
    program.emit('check-for-updates', 'null')
    expect(seen).toEqual([])
  })

  it('notifies through the notification plug-in with the default sound', async () => {
    const { notify } = await loadBridge()
    const done = notify('Test Print Successful', 'Kitchen: A\nPrinter: B')
    await flush()
    expect(program.sent[0]).toEqual({
      callId: '1',
      command: 'plugin:notification|notify',
      args: { title: 'Test Print Successful', body: 'Kitchen: A\nPrinter: B', sound: 'default' },
    })
    program.answer('1', true, 'null')
    await expect(done).resolves.toBeUndefined()
  })

  it('rejects when the channel has no bridge object', async () => {
    installProgram('somethingElse')
    const { invoke } = await loadBridge()
    await expect(invoke('get_config_path_command')).rejects.toBe('The connection to the program has no "bridge" object')
  })
})
