import { ref } from 'vue'
import { invoke } from '../bridge'
import { fillRow, kitchenLabel, localOptions, serverPrinterName, type PrinterMatch } from '../lib/mappings'
import { errorText } from '../lib/text'
import { sharedStore } from './store'
import type { ConfigStore } from './useConfig'
import type { StatusLine } from './useStatusLine'

export interface MappingRow {
  kitchen: string
  alias: string
  options: string[]
  selected: string
  thermal: boolean
  /** The saved printer is not installed right now (it stays saved). */
  unavailable: boolean
}

export type PrinterArea =
  | { kind: 'hint' }
  | { kind: 'loading' }
  | { kind: 'noDirect' }
  | { kind: 'noMappings' }
  | { kind: 'error'; text: string }
  | { kind: 'table'; rows: MappingRow[] }

// The service's printers and what the mapping area shows of them. Fetched by
// "Refresh Printers", after a good connection test and by start-up.
function createPrinters(config: ConfigStore, status: StatusLine) {
  const printerArea = ref<PrinterArea>({ kind: 'hint' })

  async function loadPrinters(fromSavedConfig: boolean): Promise<void> {
    let reply: unknown
    try {
      reply = await invoke('fetch_printers', config.credentials())
    } catch (error) {
      printerArea.value = { kind: 'error', text: '❌ Failed to fetch printers. ' + errorText(error) }
      return
    }
    const data = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>
    if (data.success !== true || !Array.isArray(data.printers)) {
      printerArea.value = { kind: 'error', text: '❌ Failed to fetch printers. 1' }
      return
    }
    if (data.printers.length === 0) {
      printerArea.value = { kind: 'noDirect' }
      return
    }
    const matches = Array.isArray(data.mappedPrinters) ? (data.mappedPrinters as PrinterMatch[]) : []
    if (matches.length === 0) {
      printerArea.value = { kind: 'noMappings' }
      return
    }
    const rows: MappingRow[] = matches.map((match) => ({
      kitchen: kitchenLabel(match?.apiPrinter),
      alias: serverPrinterName(match?.apiPrinter),
      options: localOptions(match ?? {}),
      selected: '',
      thermal: true,
      unavailable: false,
    }))
    printerArea.value = { kind: 'table', rows }
    // Filled through the reactive copy, in the same turn, so that a later fetch
    // cannot slip in between the table and its filling.
    const shownRows = (printerArea.value as { rows: MappingRow[] }).rows
    const mappings = config.printerMappings.value
    shownRows.forEach((row, index) => {
      const fill = fillRow(row.options, matches[index]?.suggestedLocalPrinter, mappings[row.alias])
      row.selected = fill.selected
      row.thermal = fill.thermal
      row.unavailable = fill.unavailable
      if (fill.entry.action === 'set') mappings[row.alias] = fill.entry.value
      else if (fill.entry.action === 'remove') delete mappings[row.alias]
    })
    if (fromSavedConfig) status.statusMessage.value = '✅ Printers loaded from saved configuration'
  }

  async function refreshPrinters(): Promise<void> {
    if (!config.checkFields()) return
    printerArea.value = { kind: 'loading' }
    await loadPrinters(false)
  }

  return { printerArea, loadPrinters, refreshPrinters }
}

export type PrintersStore = ReturnType<typeof createPrinters>

const store = sharedStore('printers', createPrinters)
export const providePrinters = store.provide
export const usePrinters = store.use
