// The red error box: the failed jobs of one poll reply, and the printer
// troubleshooting report that "Get Help" puts in their place.

/** What the Windows build puts in front of the explanation of a job that could not reach a printer's share. */
export const SHARE_MARKERS = ['SHARING_ERROR:', 'ACCESS_ERROR:', 'PATH_ERROR:'] as const

export const TROUBLESHOOTING_FAILED = '❌ Failed to get troubleshooting information'
export const TROUBLESHOOTING_OK =
  "✅ Printer appears to be working correctly. If you're still having issues, please check the logs for more details."

export interface FailedJob {
  printer: string
  /** The error as the box shows it: the explanation after a marker, else the whole text. */
  error: string
  /** The marker the error carried, without its colon; empty when it had none. */
  marker: string
}

/** The marker an error carries (the first one in the text) and what follows it. */
export function splitMarker(error: string): { marker: string; explanation: string } {
  let found: { at: number; marker: string } | null = null
  for (const marker of SHARE_MARKERS) {
    const at = error.indexOf(marker)
    if (at >= 0 && (found === null || at < found.at)) found = { at, marker }
  }
  if (found === null) return { marker: '', explanation: error }
  return { marker: found.marker.slice(0, -1), explanation: error.slice(found.at + found.marker.length) }
}

export function failedJob(printerName: unknown, error: unknown): FailedJob {
  const printer = typeof printerName === 'string' && printerName !== '' ? printerName : 'Unknown Printer'
  const text = typeof error === 'string' && error !== '' ? error : 'Print failed'
  const { marker, explanation } = splitMarker(text)
  return { printer, error: explanation, marker }
}

/** The box's text for the failed jobs of one reply, newest first. */
export function failureText(jobs: readonly FailedJob[]): string {
  return jobs.map((job) => `Printer: ${job.printer}\n${job.error}`).join('\n\n')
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
