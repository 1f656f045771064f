// The page's only road to the program. The program injects qwebchannel.js and
// exposes one object, "bridge", with a slot `invoke(callId, command, argsJson)`
// and two signals: `settled(callId, ok, payloadJson)` answers a call and
// `event(name, payloadJson)` carries application events. Values cross as JSON
// text so that the backend parses exactly what the page sent.

interface Signal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void
}

interface BridgeObject {
  invoke(callId: string, command: string, argsJson: string): void
  settled: Signal<[string, boolean, string]>
  event: Signal<[string, string]>
}

interface WebChannel {
  objects: Record<string, unknown>
}

type WebChannelCtor = new (transport: unknown, ready: (channel: WebChannel) => void) => unknown

declare global {
  interface Window {
    QWebChannel?: WebChannelCtor
    qt?: { webChannelTransport?: unknown }
  }
}

const BRIDGE_OBJECT_NAME = 'bridge'
// qwebchannel.js and the transport are injected when the document is created,
// so they are normally there at once; the wait only covers a slow injection.
const CONNECT_RETRY_MS = 20
const CONNECT_GIVE_UP_MS = 10000

interface PendingCall {
  resolve: (value: unknown) => void
  reject: (error: string) => void
}

const pending = new Map<string, PendingCall>()
const eventHandlers = new Map<string, Set<(payload: unknown) => void>>()
let nextCallId = 1
let connection: Promise<BridgeObject> | null = null

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    return { ok: false }
  }
}

function onSettled(callId: string, ok: boolean, payloadJson: string): void {
  const call = pending.get(callId)
  if (!call) return
  pending.delete(callId)
  const parsed = parseJson(payloadJson)
  if (ok) {
    call.resolve(parsed.ok ? parsed.value : null)
    return
  }
  if (parsed.ok) {
    call.reject(typeof parsed.value === 'string' ? parsed.value : JSON.stringify(parsed.value))
  } else {
    call.reject(payloadJson)
  }
}

function onEvent(name: string, payloadJson: string): void {
  const handlers = eventHandlers.get(name)
  if (!handlers) return
  const parsed = parseJson(payloadJson)
  const payload = parsed.ok ? parsed.value : null
  for (const handler of [...handlers]) handler(payload)
}

function connect(): Promise<BridgeObject> {
  if (connection) return connection
  connection = new Promise<BridgeObject>((resolve, reject) => {
    const startedAt = Date.now()
    const attempt = () => {
      const Channel = window.QWebChannel
      const transport = window.qt?.webChannelTransport
      if (!Channel || !transport) {
        if (Date.now() - startedAt >= CONNECT_GIVE_UP_MS) {
          reject('The connection to the program is not available')
          return
        }
        setTimeout(attempt, CONNECT_RETRY_MS)
        return
      }
      new Channel(transport, (channel) => {
        const object = channel.objects[BRIDGE_OBJECT_NAME] as BridgeObject | undefined
        if (!object) {
          reject('The connection to the program has no "bridge" object')
          return
        }
        object.settled.connect(onSettled)
        object.event.connect(onEvent)
        resolve(object)
      })
    }
    attempt()
  })
  return connection
}

export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const object = await connect()
  const callId = String(nextCallId++)
  return new Promise<T>((resolve, reject) => {
    pending.set(callId, { resolve: resolve as (value: unknown) => void, reject })
    try {
      object.invoke(callId, command, JSON.stringify(args ?? {}))
    } catch (error) {
      pending.delete(callId)
      reject(error instanceof Error ? error.message : String(error))
    }
  })
}

export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  let handlers = eventHandlers.get(event)
  if (!handlers) {
    handlers = new Set()
    eventHandlers.set(event, handlers)
  }
  handlers.add(handler)
  try {
    await invoke<unknown>('plugin:event|listen', { event })
  } catch (error) {
    handlers.delete(handler)
    throw error
  }
  return () => {
    eventHandlers.get(event)?.delete(handler)
  }
}

// Every notice of the page plays the system's default sound.
export async function notify(title: string, body: string): Promise<void> {
  await invoke<unknown>('plugin:notification|notify', { title, body, sound: 'default' })
}
