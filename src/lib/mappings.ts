// The mapping object keyed by server printer name, as the page keeps it and
// as it goes back into the configuration file.

export interface MappingObject {
  printerName: string
  isThermal: boolean
}

export type MappingValue = string | MappingObject

export type Mappings = Record<string, MappingValue>

export interface ApiPrinter {
  name?: unknown
  kot_details?: unknown
  [member: string]: unknown
}

export interface PrinterMatch {
  apiPrinter?: ApiPrinter
  suggestedLocalPrinter?: string | null
  allLocalOptions?: unknown
  matchType?: string
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

/**
 * Reduces the mappings read from the configuration file to bare printer
 * names. Objects (lists too) give their `printerName`; numbers, booleans and
 * null are dropped, so a later save no longer carries them.
 */
export function reduceLoadedMappings(raw: unknown): Record<string, string> {
  const reduced: Record<string, string> = {}
  if (!isRecord(raw)) return reduced
  for (const [serverName, value] of Object.entries(raw)) {
    if (typeof value === 'string') {
      reduced[serverName] = value
    } else if (isRecord(value)) {
      const name = (value as Record<string, unknown>).printerName
      reduced[serverName] = typeof name === 'string' ? name : ''
    }
  }
  return reduced
}

export function serverPrinterName(printer: ApiPrinter | undefined): string {
  const name = printer?.name
  return typeof name === 'string' ? name : ''
}

/** The kitchens a server printer serves, or its own name when it lists none. */
export function kitchenLabel(printer: ApiPrinter | undefined): string {
  const kitchens = printer?.kot_details
  if (Array.isArray(kitchens) && kitchens.length > 0) {
    return kitchens
      .map((kitchen) => (isRecord(kitchen) && typeof kitchen.name === 'string' ? kitchen.name : ''))
      .join(', ')
  }
  return serverPrinterName(printer)
}

export function localOptions(match: PrinterMatch): string[] {
  const options = match.allLocalOptions
  if (!Array.isArray(options)) return []
  return options.filter((option): option is string => typeof option === 'string')
}

/** The printer and Thermal flag a saved value names (no printer: empty text). */
export function savedChoice(value: unknown): { printer: string; thermal: boolean } {
  if (typeof value === 'string') return { printer: value, thermal: true }
  if (isRecord(value)) {
    const printer = typeof value.printerName === 'string' ? value.printerName : ''
    const thermal = typeof value.isThermal === 'boolean' ? value.isThermal : true
    return { printer, thermal }
  }
  return { printer: '', thermal: true }
}

export interface RowFill {
  /** The printer the drop-down shows, empty for "-- Select Printer --". */
  selected: string
  thermal: boolean
  /** The saved printer is not installed right now; its entry is kept as it is. */
  unavailable: boolean
  /** What happens to the row's entry in the mapping object. */
  entry: { action: 'set'; value: MappingObject } | { action: 'remove' } | { action: 'keep' }
}

/**
 * How one row of the mapping table is filled: a saved printer wins, else the
 * backend's suggestion. A saved printer that is not installed right now stays
 * saved and shows as unavailable: one failed printer listing must not wipe the
 * operator's choices.
 */
export function fillRow(options: string[], suggestion: string | null | undefined, saved: unknown): RowFill {
  const choice = savedChoice(saved)
  if (choice.printer !== '') {
    if (options.includes(choice.printer)) {
      return {
        selected: choice.printer,
        thermal: choice.thermal,
        unavailable: false,
        entry: { action: 'set', value: { printerName: choice.printer, isThermal: choice.thermal } },
      }
    }
    return { selected: choice.printer, thermal: choice.thermal, unavailable: true, entry: { action: 'keep' } }
  }
  if (suggestion && options.includes(suggestion)) {
    return {
      selected: suggestion,
      thermal: choice.thermal,
      unavailable: false,
      entry: { action: 'set', value: { printerName: suggestion, isThermal: choice.thermal } },
    }
  }
  return { selected: '', thermal: choice.thermal, unavailable: false, entry: { action: 'remove' } }
}
