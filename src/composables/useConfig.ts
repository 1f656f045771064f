import { computed, onScopeDispose, readonly, ref, watch } from 'vue'
import { invoke, type CommandReplies, type ConfigRecord } from '../bridge'
import { reduceLoadedMappings, type MappingObject, type Mappings } from '../lib/mappings'
import { errorToText, fieldProblem } from '../lib/text'
import { sharedStore } from './store'
import type { StatusLine } from './useStatusLine'

/** How a save went; `cause` names why it failed (the program's own text). */
export interface SaveOutcome {
  saved: boolean
  cause: string
}

/** Whether a save may open the credential store's unlock prompt. */
export interface SaveRequest {
  /** Only for what the person did on purpose: a prompt takes the keyboard from whatever they type. */
  mayPrompt?: boolean
}

/** After the store's cause, when a save had to leave the key out. */
export const KEY_WAITS =
  'The key is kept in this window only: it is saved when you leave the API Key field, test the connection ' +
  'or start printing.'

/** After the store's cause, while a save that may prompt waits for the keyring. */
export const KEY_SAVING = 'Waiting for the keyring to be unlocked to save the key.'

/** The key's place while the saved key waits for the keyring to be unlocked. */
export const KEY_READING = 'Waiting for the keyring to be unlocked'

/** Why the saved key is missing, with what the person can do. */
function keyNotRead(cause: string): string {
  if (cause === '') return ''
  return (
    `🔒 ${cause}. Any stored key is kept: unlock the credential store and restart the program, ` +
    'or enter the key again.'
  )
}

// The configuration as the page holds it: the connection fields, the printer
// mappings and the drawer settings, with the saves that write it back.
function createConfig(status: StatusLine) {
  const domainUrl = ref('')
  const key = ref('')
  const configPath = ref('')
  const printerMappings = ref<Mappings>({})
  const openDrawerAfterPrint = ref<boolean | null>(false)
  const drawerPin = ref<boolean | null>(false)
  const validationMessage = ref('')
  // Why the saved key could not be read (a locked or unreachable credential store).
  const keyReadMessage = ref('')
  // A save that could not prompt left the key out of the locked store, for
  // this cause: it waits here until the person does something that may unlock
  // the store.
  const keyWaitCause = ref('')
  // Saves that may prompt, sent or waiting to be.
  const promptingSaves = ref(0)
  // The person left the key field and has not come back to it: a save that
  // then meets the locked store asks for it to be unlocked, however late that
  // save is answered. `leaveLanded` is set once a press that left the field
  // has had its time to land (below).
  let leftField = false
  let leaveLanded = false
  let leaves = 0
  // The key the store is known to hold (loaded, or saved since): leaving the
  // field with it asks for nothing, so a later save of something else never
  // prompts on account of that leave.
  let storedKey = ''
  // The file says a key is saved, behind a locked keyring: it is being read
  // (the keyring's prompt is up), and the key field waits for it.
  const keyReading = ref(false)
  let disposed = false

  // Each line is true at the moment it shows: while a save waits at the
  // keyring's prompt it says so, not that the key will be saved later.
  const keyStoreMessage = computed(() => {
    if (keyWaitCause.value !== '') {
      return `🔒 ${keyWaitCause.value}. ${promptingSaves.value > 0 ? KEY_SAVING : KEY_WAITS}`
    }
    return keyReadMessage.value
  })
  const saveTimers = new Set<ReturnType<typeof setTimeout>>()

  function checkFields(): boolean {
    const problem = fieldProblem(domainUrl.value, key.value)
    validationMessage.value = problem
    return problem === ''
  }

  /** The connection values as every command and request sends them. */
  function credentials(): { domainUrl: string; key: string } {
    return { domainUrl: domainUrl.value.trim(), key: key.value.trim() }
  }

  function currentConfig(): ConfigRecord {
    return {
      ...credentials(),
      printerName: 'POS80',
      printerMappings: JSON.parse(JSON.stringify(printerMappings.value)) as Mappings,
      openDrawerAfterPrint: openDrawerAfterPrint.value,
      drawerPin: drawerPin.value,
    }
  }

  async function writeConfig(config: ConfigRecord, mayPrompt: boolean): Promise<SaveOutcome> {
    try {
      const reply = await invoke('save_config', {
        configPath: configPath.value,
        config,
        noPrompt: !mayPrompt,
      })
      if (reply && typeof reply === 'object' && reply.success === false) {
        console.error('Saving the configuration was refused')
        return { saved: false, cause: 'the program refused the save' }
      }
      const keyError = reply && typeof reply === 'object' ? reply.keyError : undefined
      if (typeof keyError === 'string' && keyError !== '') {
        // The same text again changes nothing on the page: it is said once.
        keyWaitCause.value = keyError
        saveLeftKey()
      } else if (config.key !== '') {
        // The credential store took a key, so it is usable again.
        storedKey = config.key
        leftField = false
        keyWaitCause.value = ''
        keyReadMessage.value = ''
      }
      return { saved: true, cause: '' }
    } catch (error) {
      const cause = errorToText(error)
      console.error('Saving the configuration failed:', cause)
      return { saved: false, cause }
    }
  }

  // One save at a time: the credential store may meet a save with a prompt
  // (its unlock dialog), and a save sent beside it would open another. Saves
  // asked for while one is out wait for it and then go as one, with the values
  // of that moment, prompting if any of them may; each caller learns how that
  // save went. A save that may prompt, asked for while one for the same key
  // already may, is that save: leaving the key field for "Test Connection" or
  // "Save & Start Printing" is one action and gets one prompt.
  let saving: Promise<SaveOutcome> | null = null
  let savingPrompts = false
  let savingKey = ''
  let queued: Promise<SaveOutcome> | null = null
  let queuedPrompts = false

  function send(mayPrompt: boolean): Promise<SaveOutcome> {
    const config = currentConfig()
    savingPrompts = mayPrompt
    savingKey = config.key
    saving = writeConfig(config, mayPrompt).finally(() => {
      saving = null
    })
    return saving
  }

  function saveConfig(request: SaveRequest = {}): Promise<SaveOutcome> {
    if (request.mayPrompt !== true) return queueSave(false)
    promptingSaves.value++
    return queueSave(true).finally(() => {
      promptingSaves.value--
    })
  }

  function queueSave(mayPrompt: boolean): Promise<SaveOutcome> {
    if (saving === null) return send(mayPrompt)
    if (mayPrompt && savingPrompts && queued === null && savingKey === credentials().key) return saving
    if (queued !== null) {
      queuedPrompts ||= mayPrompt
      return queued
    }
    queuedPrompts = mayPrompt
    queued = saving.then(() => {
      queued = null
      return queueSave(queuedPrompts)
    })
    return queued
  }

  /** The person tested the connection: a key the locked store did not take may prompt now. */
  function saveWaitingKey(): void {
    if (keyWaitCause.value !== '' && fieldsFilled()) void saveConfig({ mayPrompt: true })
  }

  // Leaving the field saves a key that the locked store did not take, once per
  // leave, whether the store's answer came before the leave or after it: a key
  // typed and left within the delay of the saves is saved all the same.
  function saveLeftKey(): void {
    if (!leftField || !leaveLanded || keyWaitCause.value === '' || !fieldsFilled()) return
    leftField = false
    void saveConfig({ mayPrompt: true })
  }

  function enterKeyField(): void {
    leftField = false
  }

  // Leaving the key field by a press of "Test Connection" or "Save & Start
  // Printing" must let that press land first: a prompt opened between the
  // button's press and its release takes the pointer, and the press is lost.
  // The button's own save then prompts, and this one joins it.
  function leaveKeyField(): void {
    leftField = keyWaitCause.value !== '' || credentials().key !== storedKey
    leaveLanded = false
    const leave = ++leaves
    const timer = setTimeout(() => {
      saveTimers.delete(timer)
      if (leave !== leaves) return
      leaveLanded = true
      saveLeftKey()
    }, 300)
    saveTimers.add(timer)
  }

  function saveLater(condition: () => boolean): void {
    const timer = setTimeout(() => {
      saveTimers.delete(timer)
      if (condition()) void saveConfig()
    }, 1000)
    saveTimers.add(timer)
  }

  const fieldsFilled = () => domainUrl.value !== '' && key.value !== ''

  watch([domainUrl, key], () => {
    if (fieldsFilled()) saveLater(fieldsFilled)
  })

  watch([openDrawerAfterPrint, drawerPin], () => {
    if (fieldsFilled()) saveLater(fieldsFilled)
  })

  watch(
    printerMappings,
    () => {
      if (fieldsFilled() && Object.keys(printerMappings.value).length > 0) saveLater(() => true)
    },
    { deep: true },
  )

  function applyLoadedConfig(config: Record<string, unknown>): void {
    domainUrl.value = typeof config.domainUrl === 'string' ? config.domainUrl : ''
    key.value = typeof config.key === 'string' ? config.key : ''
    storedKey = key.value.trim()
    keyReading.value = config.keyLocked === true && key.value === ''
    keyReadMessage.value = typeof config.keyError === 'string' ? keyNotRead(config.keyError) : ''
    if ('openDrawerAfterPrint' in config) {
      const value = config.openDrawerAfterPrint
      openDrawerAfterPrint.value = typeof value === 'boolean' ? value : null
    }
    if ('drawerPin' in config) {
      const value = config.drawerPin
      drawerPin.value = typeof value === 'boolean' ? value : null
    }
    if ('printerMappings' in config && config.printerMappings !== undefined && config.printerMappings !== null) {
      printerMappings.value = reduceLoadedMappings(config.printerMappings)
    }
  }

  /**
   * Reads the file's path, the file and, when it names no domain, the
   * environment's. False when start-up has to stop here.
   */
  async function load(): Promise<boolean> {
    try {
      configPath.value = await invoke('get_config_path_command')
    } catch (error) {
      console.error('The configuration path is not available:', errorToText(error))
      return false
    }

    try {
      const config = await invoke('get_config', { configPath: configPath.value })
      applyLoadedConfig(config && typeof config === 'object' ? config : {})
    } catch (error) {
      status.showStatus('❌ Error loading configuration: ' + errorToText(error))
      console.error('Loading the configuration failed:', errorToText(error))
      return false
    }

    if (domainUrl.value === '') {
      try {
        const fromEnvironment = await invoke('get_environment_domain_url')
        if (typeof fromEnvironment === 'string' && fromEnvironment !== '') domainUrl.value = fromEnvironment
      } catch (error) {
        console.error('No domain URL in the environment:', errorToText(error))
      }
    }
    return true
  }

  /**
   * Waits for the saved key behind the locked keyring: one read, with the
   * keyring's one prompt, for as long as the page lives. True when the key was
   * read and is in the field.
   */
  async function readSavedKey(): Promise<boolean> {
    while (keyReading.value && !disposed) {
      let reply: CommandReplies['wait_for_saved_key']
      try {
        reply = await invoke('wait_for_saved_key')
      } catch (error) {
        reply = { keyError: errorToText(error) }
      }
      const data = reply && typeof reply === 'object' ? reply : {}
      if (typeof data.key === 'string') {
        keyReading.value = false
        key.value = data.key
        storedKey = data.key.trim()
        return data.key !== ''
      }
      if (data.waiting !== true) {
        keyReading.value = false
        keyReadMessage.value = keyNotRead(typeof data.keyError === 'string' ? data.keyError : 'no answer')
        return false
      }
    }
    return false
  }

  /** A saved set-up the page may restore and start by itself. */
  function isComplete(): boolean {
    return domainUrl.value !== '' && key.value !== '' && Object.keys(printerMappings.value).length > 0
  }

  // What the operator types or switches; the watchers above save it.
  function setDomainUrl(value: string): void {
    domainUrl.value = value
  }

  function setKey(value: string): void {
    key.value = value
  }

  function setOpenDrawerAfterPrint(value: boolean): void {
    openDrawerAfterPrint.value = value
  }

  function setDrawerPin(value: boolean): void {
    drawerPin.value = value
  }

  /** The row of a server printer: a chosen printer, or none (the entry goes). */
  function setMapping(serverName: string, value: MappingObject | null): void {
    if (value === null) delete printerMappings.value[serverName]
    else printerMappings.value[serverName] = { ...value }
  }

  onScopeDispose(() => {
    disposed = true
    for (const timer of saveTimers) clearTimeout(timer)
    saveTimers.clear()
  })

  return {
    domainUrl: readonly(domainUrl),
    key: readonly(key),
    printerMappings: readonly(printerMappings),
    openDrawerAfterPrint: readonly(openDrawerAfterPrint),
    drawerPin: readonly(drawerPin),
    validationMessage: readonly(validationMessage),
    keyStoreMessage,
    keyReading: readonly(keyReading),
    setDomainUrl,
    setKey,
    setOpenDrawerAfterPrint,
    setDrawerPin,
    setMapping,
    checkFields,
    credentials,
    saveConfig,
    saveWaitingKey,
    leaveKeyField,
    enterKeyField,
    load,
    readSavedKey,
    isComplete,
  }
}

export type ConfigStore = ReturnType<typeof createConfig>

const store = sharedStore('configuration', createConfig)
export const provideConfig = store.provide
export const useConfig = store.use
