// What one answer of the job poll does to the page: the blue status line, the
// entries it offers the recent jobs and the failures it offers the red box.

import {
  failedJob,
  isUnmapped,
  journalNotice,
  orderText,
  type FailedJob,
  type JournalNotice,
  type KitchenNames,
} from './failures'

export interface RecentJob {
  /** The order's id as the service gave it; empty for orders without one. */
  order: string
  content: string
  printer_name: string
  timestamp: string
  failed: boolean
  /** As the box shows it: the explanation after a marker, line breaks kept. */
  error: string
  /** A failed order's key (see FailedJob): it is listed once, not at every poll it fails again. */
  failureKey: string
}

export interface PollOutcome {
  line: string
  /** Entries, newest first, for the front of the list: printed jobs, and failed orders not listed yet. */
  jobs: RecentJob[]
  /** The reply's failed orders (with those held back for want of a mapping), newest first. */
  failures: FailedJob[]
  /** At least one job printed. */
  printed: boolean
  /** Another user's journal, which any reply may name. */
  journal: JournalNotice | null
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

function recentJob(result: Record<string, unknown>, failure: FailedJob | null, time: string): RecentJob {
  const printer = failure ? failure.printer : result.printer_name
  return {
    order: failure ? failure.order : orderText(result.job_id),
    content: typeof result.payload === 'string' && result.payload !== '' ? result.payload : 'Print job content',
    printer_name: typeof printer === 'string' && printer !== '' ? printer : 'Unknown Printer',
    timestamp: time,
    failed: failure !== null,
    error: failure ? failure.error : '',
    failureKey: failure ? failure.key : '',
  }
}

function failureOf(result: Record<string, unknown>, kitchenNames?: KitchenNames): FailedJob | null {
  return result.status === 'failed' || isUnmapped(result) ? failedJob(result, kitchenNames) : null
}

export function pollOutcome(reply: unknown, time: string, kitchenNames?: KitchenNames): PollOutcome {
  const data = isRecord(reply) ? reply : {}
  const status = data.status
  const journal = journalNotice(data)
  if (status === 200) {
    const message = typeof data.message === 'string' ? data.message : ''
    const successful = typeof data.successful_jobs === 'number' ? data.successful_jobs : 0
    const results = (Array.isArray(data.processed_jobs) ? data.processed_jobs : []).filter(isRecord)
    const printed = message.includes('successful') && successful > 0
    const failures: FailedJob[] = []
    const jobs: RecentJob[] = []
    // The reply's last job is the newest.
    for (const result of results) {
      const failure = failureOf(result, kitchenNames)
      if (failure) failures.unshift(failure)
      if (failure || (printed && result.status === 'done')) jobs.unshift(recentJob(result, failure, time))
    }
    // A job that could not reach its printer's share names the cause in the line.
    const marked = failures.find((failure) => failure.marker !== '')
    const markerLine = marked ? `❌ ${marked.marker} - ${time}` : null
    if (printed) {
      return {
        line: markerLine ?? `✅ Print completed! ${successful} job(s) processed - ${time}`,
        jobs,
        failures,
        printed: true,
        journal,
      }
    }
    return { line: markerLine ?? `✅ Polling active - Last check: ${time}`, jobs, failures, printed: false, journal }
  }
  const none = { jobs: [], failures: [], printed: false, journal }
  if (status === 204) return { line: `⏳ No jobs pending - Last check: ${time}`, ...none }
  return { line: `❌ Poll error (${String(status)}) - Last check: ${time}`, ...none }
}
