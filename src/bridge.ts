// The page's only road to the program. The program injects qwebchannel.js and
// exposes one object, "bridge", with a slot `invoke(callId, command, argsJson)`
// and two signals: `settled(callId, ok, payloadJson)` answers a call and
// `event(name, payloadJson)` carries application events. Values cross as JSON
// text so that the backend parses exactly what the page sent.

import type { Mappings } from './lib/mappings'
import type { UpdateCheckReply } from './lib/update'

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

/** How the backend reads one argument of a command. */
export type ArgKind = 'text' | 'flag' | 'optionalText' | 'optionalFlag' | 'anyJson' | 'array' | 'config'

/**
 * Every command of the backend's registry with the arguments it reads, key by
 * key. Commands that take the application handle read nothing from the page.
 * A test compares this table with the registry's own.
 */
export const COMMANDS = {
  greet: { name: 'text' },
  get_config: { configPath: 'text' },
  save_config: { configPath: 'text', config: 'config', noPrompt: 'optionalFlag' },
  wait_for_saved_key: {},
  get_config_path_command: {},
  get_environment_domain_url: {},
  list_printers: {},
  check_printer_availability: { printerName: 'text' },
  check_printer_sharing: { printerName: 'text' },
  get_printer_troubleshooting_info: { printerName: 'text' },
  save_printer_mappings: { configPath: 'text', printerMappings: 'anyJson' },
  get_latest_logs: {},
  get_app_version: {},
  set_polling_status: { isActive: 'flag' },
  get_polling_status: {},
  update_tray_status: {},
  open_downloads_folder: {},
  test_connection: { domainUrl: 'text', key: 'text', configPath: 'text' },
  fetch_printers: { domainUrl: 'text', key: 'text' },
  poll_print_jobs: { domainUrl: 'text', key: 'text' },
  test_print: { printerName: 'text' },
  print_image_to_thermal: { printerName: 'text', pngBase64: 'text' },
  print_image_to_thermal_printer: { printerName: 'text', base64Image: 'text' },
  print_image_to_80mm_fast_printer: { printerName: 'text', base64Image: 'text' },
  print_image_from_url: { printerName: 'text', imageUrl: 'text' },
  cut_paper: { printerName: 'text', pinValue: 'flag' },
  open_drawer: { printerName: 'text', pinValue: 'flag' },
  test_batched_print: { printerName: 'text', jobs: 'array' },
  clear_printer_jobs: { printerName: 'text' },
  show_from_tray: {},
  force_refresh_dock_icon: {},
  minimize_to_tray: {},
  enable_autostart: {},
  disable_autostart: {},
  is_autostart_enabled: {},
  check_for_updates: { username: 'text', baseUrl: 'optionalText' },
  download_update: { downloadUrl: 'text', filename: 'text' },
} as const satisfies Record<string, Record<string, ArgKind>>

export type CommandName = keyof typeof COMMANDS

/** The configuration record as `save_config` reads it. */
export interface ConfigRecord {
  domainUrl: string
  key: string
  printerName: string
  printerMappings: Mappings
  openDrawerAfterPrint: boolean | null
  drawerPin: boolean | null
}

interface KindTypes {
  text: string
  flag: boolean
  optionalText: string | null
  optionalFlag: boolean | null
  anyJson: unknown
  array: unknown[]
  config: ConfigRecord
}

// The argument keys a command reads, each with the kind of value it takes.
type ArgumentTable<C extends CommandName> = (typeof COMMANDS)[C]
type RequiredKeys<C extends CommandName> = {
  [K in keyof ArgumentTable<C>]: ArgumentTable<C>[K] extends 'optionalText' | 'optionalFlag' ? never : K
}[keyof ArgumentTable<C>]
type OptionalKeys<C extends CommandName> = Exclude<keyof ArgumentTable<C>, RequiredKeys<C>>

type TypeOf<Kind> = Kind extends ArgKind ? KindTypes[Kind] : never

/** The argument object of a command: each key it reads, of the type its kind takes. */
export type CommandArgs<C extends CommandName> = { [K in RequiredKeys<C>]: TypeOf<ArgumentTable<C>[K]> } & {
  [K in OptionalKeys<C>]?: TypeOf<ArgumentTable<C>[K]>
}

export interface PrintCommandResult {
  success?: boolean
  message?: string
  error?: string
}

export interface ActionResult {
  success?: boolean
  message?: string
}

/** What the page reads of a troubleshooting report; anything else may be missing. */
export interface TroubleshootingReport {
  status?: unknown
  message?: unknown
  issues?: unknown
  solutions?: unknown
  detailed_steps?: unknown
}

/** Another user's journal, named by every poll reply while the program can only read it. */
export interface JournalOwnerNotice {
  /** The log's line about it, word for word. */
  message?: unknown
  owner?: unknown
  path?: unknown
}

/** A poll's reply (a short reply or a summary); the page checks each member it reads. */
export interface PollReply {
  status?: unknown
  message?: unknown
  body?: unknown
  successful_jobs?: unknown
  processed_jobs?: unknown
  timestamp?: unknown
  /** Only while the journal is another user's; a reply without it says the file is this user's. */
  journal_owner?: JournalOwnerNotice
}

/**
 * What each command resolves with, as far as the page relies on it. Replies
 * the page checks member by member stay `unknown`.
 */
export interface CommandReplies {
  greet: string
  get_config: Record<string, unknown> | null
  save_config: { success?: unknown; keyError?: unknown } | null
  wait_for_saved_key: { key?: unknown; keyError?: unknown; waiting?: unknown } | null
  get_config_path_command: string
  get_environment_domain_url: string
  list_printers: unknown
  check_printer_availability: boolean
  check_printer_sharing: unknown
  get_printer_troubleshooting_info: TroubleshootingReport | null
  save_printer_mappings: null
  get_latest_logs: unknown
  get_app_version: string
  set_polling_status: null
  get_polling_status: boolean
  update_tray_status: null
  open_downloads_folder: unknown
  test_connection: unknown
  fetch_printers: unknown
  poll_print_jobs: PollReply | null
  test_print: PrintCommandResult | null
  print_image_to_thermal: PrintCommandResult | null
  print_image_to_thermal_printer: PrintCommandResult | null
  print_image_to_80mm_fast_printer: PrintCommandResult | null
  print_image_from_url: PrintCommandResult | null
  cut_paper: PrintCommandResult | null
  open_drawer: PrintCommandResult | null
  test_batched_print: PrintCommandResult | null
  clear_printer_jobs: PrintCommandResult | null
  show_from_tray: ActionResult | null
  force_refresh_dock_icon: ActionResult | null
  minimize_to_tray: ActionResult | null
  enable_autostart: ActionResult | null
  disable_autostart: ActionResult | null
  is_autostart_enabled: { success?: boolean; enabled?: boolean } | null
  check_for_updates: UpdateCheckReply | null
  download_update: { success?: boolean; error?: string; file_path?: string; filename?: string } | null
}

type Expect<T extends true> = T
type SameKeys<A, B> = [Exclude<keyof A, keyof B> | Exclude<keyof B, keyof A>] extends [never] ? true : false
/** Fails the type check when the replies and the commands name different commands. */
export type RepliesCoverCommands = Expect<SameKeys<CommandReplies, typeof COMMANDS>>

type ArgsParameter<C extends CommandName> = keyof ArgumentTable<C> extends never ? [] : [args: CommandArgs<C>]

/** Calls a command of the registry: resolves with its reply, or is rejected with its error text. */
export function invoke<C extends CommandName>(command: C, ...args: ArgsParameter<C>): Promise<CommandReplies[C]> {
  return call<CommandReplies[C]>(command, args[0] ?? {})
}

async function call<T>(command: string, args: object): Promise<T> {
  const object = await connect()
  const callId = String(nextCallId++)
  return new Promise<T>((resolve, reject) => {
    pending.set(callId, { resolve: resolve as (value: unknown) => void, reject })
    try {
      object.invoke(callId, command, JSON.stringify(args))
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
    await call<unknown>('plugin:event|listen', { event })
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
  await call<unknown>('plugin:notification|notify', { title, body, sound: 'default' })
}
