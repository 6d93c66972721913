/**
 * Named pipes: a server that accepts connections on a pipe name ({@link
 * quenbry.pipes.NamedPipeServer}), the ends of those connections ({@link
 * quenbry.pipes.NamedPipe}), and the two ways a pipe carries data ({@link
 * quenbry.pipes.PipeMode}).
 */
package quenbry.pipes;
