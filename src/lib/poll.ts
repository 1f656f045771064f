// What one answer of the job poll does to the page: the blue status line, the
// entries it adds to the recent jobs and what it does to the red error box.

import { failedJob, type FailedJob } from './failures'

export interface RecentJob {
  content: string
  printer_name: string
  timestamp: string
  failed: boolean
  error: string
}

interface JobResultLike {
  status?: unknown
  payload?: unknown
  printer_name?: unknown
  error?: unknown
}

export interface PollOutcome {
  line: string
  /** New entries, newest first, to put in front of the list. */
  jobs: RecentJob[]
  /** The reply's failed jobs, newest first: they open the error box. */
  failures: FailedJob[]
  /** At least one job printed: the error box empties. */
  printed: boolean
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

function recentJob(result: JobResultLike, time: string): RecentJob {
  const failed = result.status === 'failed'
  return {
    content: typeof result.payload === 'string' && result.payload !== '' ? result.payload : 'Print job content',
    printer_name:
      typeof result.printer_name === 'string' && result.printer_name !== '' ? result.printer_name : 'Unknown Printer',
    timestamp: time,
    failed,
    error: failed && typeof result.error === 'string' ? result.error : '',
  }
}

/** The reply's failed jobs, newest (last in the reply) first. */
function failuresOf(results: unknown[]): FailedJob[] {
  const failures: FailedJob[] = []
  for (const result of results) {
    if (isRecord(result) && result.status === 'failed') failures.unshift(failedJob(result.printer_name, result.error))
  }
  return failures
}

export function pollOutcome(reply: unknown, time: string): PollOutcome {
  const data = isRecord(reply) ? reply : {}
  const status = data.status
  if (status === 200) {
    const message = typeof data.message === 'string' ? data.message : ''
    const successful = typeof data.successful_jobs === 'number' ? data.successful_jobs : 0
    const results = Array.isArray(data.processed_jobs) ? data.processed_jobs : []
    const failures = failuresOf(results)
    // A job that could not reach its printer's share names the cause in the line.
    const marked = failures.find((failure) => failure.marker !== '')
    const markerLine = marked ? `❌ ${marked.marker} - ${time}` : null
    if (message.includes('successful') && successful > 0) {
      const jobs: RecentJob[] = []
      for (const result of results) {
        if (!isRecord(result)) continue
        if (result.status === 'done' || result.status === 'failed') jobs.unshift(recentJob(result, time))
      }
      return {
        line: markerLine ?? `✅ Print completed! ${successful} job(s) processed - ${time}`,
        jobs,
        failures,
        printed: true,
      }
    }
    return { line: markerLine ?? `✅ Polling active - Last check: ${time}`, jobs: [], failures, printed: false }
  }
  const none = { jobs: [], failures: [], printed: false }
  if (status === 204) return { line: `⏳ No jobs pending - Last check: ${time}`, ...none }
  return { line: `❌ Poll error (${String(status)}) - Last check: ${time}`, ...none }
}
