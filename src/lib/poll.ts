// What one answer of the job poll does to the page: the blue status line and
// the entries it adds to the recent jobs.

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

export function pollOutcome(reply: unknown, time: string): PollOutcome {
  const data = isRecord(reply) ? reply : {}
  const status = data.status
  if (status === 200) {
    const message = typeof data.message === 'string' ? data.message : ''
    const successful = typeof data.successful_jobs === 'number' ? data.successful_jobs : 0
    if (message.includes('successful') && successful > 0) {
      const results = Array.isArray(data.processed_jobs) ? data.processed_jobs : []
      const jobs: RecentJob[] = []
      for (const result of results) {
        if (!isRecord(result)) continue
        if (result.status === 'done' || result.status === 'failed') jobs.unshift(recentJob(result, time))
      }
      return { line: `✅ Print completed! ${successful} job(s) processed - ${time}`, jobs }
    }
    return { line: `✅ Polling active - Last check: ${time}`, jobs: [] }
  }
  if (status === 204) return { line: `⏳ No jobs pending - Last check: ${time}`, jobs: [] }
  return { line: `❌ Poll error (${String(status)}) - Last check: ${time}`, jobs: [] }
}
