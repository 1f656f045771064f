import { onScopeDispose, readonly, ref, watch } from 'vue'
import { invoke, type ConfigRecord } from '../bridge'
import { reduceLoadedMappings, type MappingObject, type Mappings } from '../lib/mappings'
import { errorToText, fieldProblem } from '../lib/text'
import { sharedStore } from './store'
import type { StatusLine } from './useStatusLine'

/** How a save went; `cause` names why it failed (the program's own text). */
export interface SaveOutcome {
  saved: boolean
  cause: string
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
  const keyStoreMessage = ref('')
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

  async function writeConfig(): Promise<SaveOutcome> {
    const config = currentConfig()
    try {
      const reply = await invoke('save_config', {
        configPath: configPath.value,
        config,
      })
      if (reply && typeof reply === 'object' && reply.success === false) {
        console.error('Saving the configuration was refused')
        return { saved: false, cause: 'the program refused the save' }
      }
      // The credential store took a key, so it is usable again.
      if (config.key !== '') keyStoreMessage.value = ''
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
  // of that moment; each caller learns how that save went.
  let saving: Promise<SaveOutcome> | null = null
  let queued: Promise<SaveOutcome> | null = null

  function saveConfig(): Promise<SaveOutcome> {
    if (saving === null) {
      saving = writeConfig().finally(() => {
        saving = null
      })
      return saving
    }
    queued ??= saving.then(() => {
      queued = null
      return saveConfig()
    })
    return queued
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
    keyStoreMessage.value =
      typeof config.keyError === 'string' && config.keyError !== ''
        ? `🔒 ${config.keyError}. Any stored key is kept: unlock the credential store and restart the program, ` +
          'or enter the key again.'
        : ''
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
    keyStoreMessage: readonly(keyStoreMessage),
    setDomainUrl,
    setKey,
    setOpenDrawerAfterPrint,
    setDrawerPin,
    setMapping,
    checkFields,
    credentials,
    saveConfig,
    load,
    isComplete,
  }
}

export type ConfigStore = ReturnType<typeof createConfig>

const store = sharedStore('configuration', createConfig)
export const provideConfig = store.provide
export const useConfig = store.use
