import { readonly, ref } from 'vue'
import { invoke } from '../bridge'
import { fillRow, kitchenLabel, localOptions, serverPrinterName, type PrinterMatch } from '../lib/mappings'
import { errorToText } from '../lib/text'
import { sharedStore } from './store'
import type { ConfigStore } from './useConfig'
import { useNotify } from './useNotify'
import type { PrintServiceStore } from './usePrintService'
import type { StatusLine } from './useStatusLine'

export interface MappingRow {
  /** Given when the row is built: the table's key (two server printers may share a name). */
  id: number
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
  | { kind: 'saved'; rows: SavedRow[] }

/** A saved mapping as the file holds it, shown before the service's printers can be fetched. */
export interface SavedRow {
  kitchen: string
  printer: string
}

// The service's printers and what the mapping area shows of them. Fetched by
// "Refresh Printers", after a good connection test and by start-up.
function createPrinters(config: ConfigStore, status: StatusLine, service: PrintServiceStore) {
  const printerArea = ref<PrinterArea>({ kind: 'hint' })
  const { showNotification } = useNotify()
  let nextRowId = 1

  async function loadPrinters(fromSavedConfig: boolean): Promise<void> {
    let reply: unknown
    try {
      reply = await invoke('fetch_printers', config.credentials())
    } catch (error) {
      printerArea.value = { kind: 'error', text: '❌ Failed to fetch printers. ' + errorToText(error) }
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
      id: nextRowId++,
      kitchen: kitchenLabel(match?.apiPrinter),
      alias: serverPrinterName(match?.apiPrinter),
      options: localOptions(match ?? {}),
      selected: '',
      thermal: true,
      unavailable: false,
    }))
    // Filled before the table is shown and in the same turn, so that a later
    // fetch cannot slip in between the table and its filling.
    rows.forEach((row, index) => {
      const fill = fillRow(row.options, matches[index]?.suggestedLocalPrinter, config.printerMappings.value[row.alias])
      row.selected = fill.selected
      row.thermal = fill.thermal
      row.unavailable = fill.unavailable
      if (fill.entry.action === 'set') config.setMapping(row.alias, fill.entry.value)
      else if (fill.entry.action === 'remove') config.setMapping(row.alias, null)
    })
    printerArea.value = { kind: 'table', rows }
    service.nameKitchens(new Map(rows.map((row) => [row.alias, row.kitchen])))
    if (fromSavedConfig) status.showStatus('✅ Printers loaded from saved configuration')
  }

  /** The saved mappings, while the key that fetches the service's printers is still being read. */
  function showSavedMappings(): void {
    const rows = Object.entries(config.printerMappings.value).map(([kitchen, value]) => ({
      kitchen,
      printer: typeof value === 'string' ? value : value.printerName,
    }))
    printerArea.value = { kind: 'saved', rows }
  }

  async function refreshPrinters(): Promise<void> {
    if (!config.checkFields()) return
    printerArea.value = { kind: 'loading' }
    await loadPrinters(false)
  }

  function rowById(id: number): MappingRow | undefined {
    const area = printerArea.value
    return area.kind === 'table' ? area.rows.find((row) => row.id === id) : undefined
  }

  /** The operator's choice in a row's drop-down; empty text is "-- Select Printer --". */
  function choosePrinter(id: number, printerName: string): void {
    const row = rowById(id)
    if (!row) return
    row.selected = printerName
    row.unavailable = false
    config.setMapping(row.alias, printerName !== '' ? { printerName, isThermal: row.thermal } : null)
    void config.saveConfig()
  }

  function setThermal(id: number, checked: boolean): void {
    const row = rowById(id)
    if (!row) return
    row.thermal = checked
    if (row.selected === '') return
    config.setMapping(row.alias, { printerName: row.selected, isThermal: row.thermal })
    void config.saveConfig()
  }

  async function testPrint(id: number): Promise<void> {
    const row = rowById(id)
    if (!row) return
    const printer = row.selected
    if (printer === '') {
      await showNotification('Printer Selection Required', 'Please select a printer first')
      return
    }
    try {
      const reply = await invoke('test_print', { printerName: printer })
      if (reply?.success === true) {
        await showNotification('Test Print Successful', `Kitchen: ${row.kitchen}\nPrinter: ${printer}`)
      } else {
        await showNotification('Test Print Failed', `Printer: ${printer}\nError: ${String(reply?.error)}`)
      }
    } catch (error) {
      await showNotification('Printer Test Error', `Error: ${errorToText(error)}`)
    }
  }

  async function testDrawer(id: number): Promise<void> {
    const row = rowById(id)
    if (!row) return
    const printer = row.selected
    if (printer === '') {
      await showNotification('Printer Selection Required', 'Please select a printer first')
      return
    }
    if (!service.serviceActive.value) {
      await showNotification('Service Required', 'Service must be running to test drawer')
      return
    }
    const pinOne = window.confirm(`Test Cash Drawer on ${printer}\n\nClick OK for Pin 1\nClick Cancel for Pin 2`)
    try {
      const reply = await invoke('open_drawer', { printerName: printer, pinValue: pinOne })
      if (reply?.success === true) {
        await showNotification('Cash Drawer Opened', `Printer: ${printer}\nPin: ${pinOne ? '1' : '2'}`)
      } else {
        await showNotification('Cash Drawer Failed', `Error: ${String(reply?.error)}`)
      }
    } catch (error) {
      await showNotification('Cash Drawer Error', `Error: ${errorToText(error)}`)
    }
  }

  return {
    printerArea: readonly(printerArea),
    loadPrinters,
    showSavedMappings,
    refreshPrinters,
    choosePrinter,
    setThermal,
    testPrint,
    testDrawer,
  }
}

export type PrintersStore = ReturnType<typeof createPrinters>

const store = sharedStore('printers', createPrinters)
export const providePrinters = store.provide
export const usePrinters = store.use
