// The page's table of commands against the backend's registry: the program
// given in MIREVALE_COMMAND_TABLE_DUMP prints the registry's own table (names,
// argument keys and their kinds), and the two must be the same.
import { execFileSync } from 'node:child_process'
import { describe, expect, it } from 'vitest'
import { COMMANDS } from '../../../src/bridge'

describe('the page and the backend name the same commands', () => {
  it('with the same argument keys of the same kinds', () => {
    const dump = process.env.MIREVALE_COMMAND_TABLE_DUMP
    if (!dump) throw new Error('MIREVALE_COMMAND_TABLE_DUMP must name the built command_table_dump program')
    const backend = JSON.parse(execFileSync(dump, { encoding: 'utf8' })) as Record<string, Record<string, string>>
    expect(Object.keys(backend)).toHaveLength(37)
    expect(Object.keys(COMMANDS).sort()).toEqual(Object.keys(backend).sort())
    for (const [name, args] of Object.entries(backend)) {
      expect({ name, args: COMMANDS[name as keyof typeof COMMANDS] }).toEqual({ name, args })
    }
  })
})
