// The red error box: the failed orders of one poll reply, and the printer
// troubleshooting report that "Get Help" puts in their place.

/** What the Windows build puts in front of the explanation of a job that could not reach a printer's share. */
export const SHARE_MARKERS = ['SHARING_ERROR:', 'ACCESS_ERROR:', 'PATH_ERROR:'] as const

export const TROUBLESHOOTING_FAILED = '❌ Failed to get troubleshooting information'
export const TROUBLESHOOTING_OK =
  "✅ Printer appears to be working correctly. If you're still having issues, please check the logs for more details."

/** The reasons the backend skips an order for want of a mapping; it is not reported, so it comes back. */
export const UNMAPPED_PREFIX = 'Empty mapping for API printer: '
export const NO_MAPPINGS = 'No printer mappings configured'

export interface FailedJob {
  /** The order's id as the service gave it (text), or empty when it had none. */
  order: string
  printer: string
  /** The error as the box shows it: the explanation after a marker, else the whole text. */
  error: string
  /** The marker the error carried, without its colon; empty when it had none. */
  marker: string
  /** The same order failing the same way has the same key at every poll. */
  key: string
}

/** Another user's journal, as a poll's reply names it while the program can only read the file. */
export interface JournalNotice {
  /** The program's log line about it, word for word: whose file it is and how to give it back. */
  text: string
  /** The same file and owner have the same key at every poll. */
  key: string
}

/** The reply's notice about another user's journal; none when it has none (the file is this user's). */
export function journalNotice(reply: unknown): JournalNotice | null {
  const notice = typeof reply === 'object' && reply !== null ? (reply as Record<string, unknown>).journal_owner : null
  if (typeof notice !== 'object' || notice === null) return null
  const fields = notice as Record<string, unknown>
  const message = text(fields.message)
  if (message === '') return null
  return { text: message, key: JSON.stringify([text(fields.path), text(fields.owner)]) }
}

/** The marker an error starts with, and what follows it; an error without one is all explanation. */
export function splitMarker(error: string): { marker: string; explanation: string } {
  const marker = SHARE_MARKERS.find((m) => error.startsWith(m))
  if (marker === undefined) return { marker: '', explanation: error }
  return { marker: marker.slice(0, -1), explanation: error.slice(marker.length) }
}

/** An order id as the box names it: text as it is, anything else as its JSON. */
export function orderText(jobId: unknown): string {
  if (jobId === undefined || jobId === null) return ''
  return typeof jobId === 'string' ? jobId : JSON.stringify(jobId)
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

/** Whether a skipped result is an order held back for want of a mapping. */
export function isUnmapped(result: Record<string, unknown>): boolean {
  const reason = text(result.reason)
  return result.status === 'skipped' && (reason.startsWith(UNMAPPED_PREFIX) || reason === NO_MAPPINGS)
}

/** The service's printer name as the mapping table names its kitchens; the name itself when the table does not know it. */
export type KitchenNames = (serverPrinter: string) => string

/**
 * A failed result, or an order skipped for want of a mapping: its printer is
 * then its kitchen, named as the mapping table names it.
 */
export function failedJob(result: Record<string, unknown>, kitchenNames: KitchenNames = (name) => name): FailedJob {
  const unmapped = result.status === 'skipped'
  const reason = text(result.reason)
  const kitchen =
    text(result.server_printer) || (reason.startsWith(UNMAPPED_PREFIX) ? reason.slice(UNMAPPED_PREFIX.length) : '')
  const named = unmapped ? kitchen : text(result.printer_name)
  const printer = named !== '' ? named : 'Unknown Printer'
  const whole = unmapped ? reason : text(result.error) || 'Print failed'
  const { marker, explanation } = splitMarker(whole)
  const order = orderText(result.job_id)
  // A job without an id can only be told apart by what it carried. The key
  // holds the service's own name, which stays when the table is loaded again.
  const key = JSON.stringify([order, printer, whole, order === '' ? text(result.payload) : ''])
  const shown = unmapped && named !== '' ? kitchenNames(named) || named : printer
  return { order, printer: shown, error: explanation, marker, key }
}

/** The box's text for the failed orders of one reply, newest first. */
export function failureText(jobs: readonly FailedJob[]): string {
  return jobs
    .map((job) => `${job.order !== '' ? `Order ${job.order} · ` : ''}Printer: ${job.printer}\n${job.error}`)
    .join('\n\n')
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.map((item) => (typeof item === 'string' ? item : JSON.stringify(item))) : []
}

function numbered(items: string[]): string[] {
  return items.map((item, index) => `${index + 1}. ${item}`)
}

/** The box's text for a reply of `get_printer_troubleshooting_info`. */
export function troubleshootingText(report: unknown): string {
  const data = typeof report === 'object' && report !== null ? (report as Record<string, unknown>) : {}
  if (data.status === 'issues_found') {
    const lines = [
      '🔧 PRINTER TROUBLESHOOTING REPORT',
      '',
      'ISSUES FOUND:',
      ...numbered(textList(data.issues)),
      '',
      'SOLUTIONS:',
      ...numbered(textList(data.solutions)),
    ]
    if ('detailed_steps' in data) lines.push('', 'DETAILED STEPS:', ...textList(data.detailed_steps))
    return lines.join('\n')
  }
  if (data.status === 'ok') return TROUBLESHOOTING_OK
  return typeof data.message === 'string' && data.message !== '' ? '❌ ' + data.message : TROUBLESHOOTING_FAILED
}
